#include "network/frame.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

#include <lz4.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "crypto/cfb_stream.hpp"

namespace network {

namespace {

constexpr char compressed_marker = static_cast<char>(ombrelin::protocol::compressed_marker);
constexpr char encrypted_marker = static_cast<char>(ombrelin::protocol::encrypted_marker);
constexpr char stuffing_mask_bits = 0x20;
/// Marker byte plus the 16-bit uncompressed length.
constexpr std::size_t compressed_head_bytes = 3;
/// Payloads are encrypted into a stack buffer in chunks of this size and
/// stuffed from there, so encrypting a frame allocates nothing beyond the output.
constexpr std::size_t cipher_chunk_bytes = 4096;

bool needs_stuffing(char byte) { return byte == frame_terminator || byte == frame_escape; }

#if defined(__SSE2__)
constexpr std::size_t block_bytes = 16;

// Bit i is set when byte i of the 16 at `bytes` needs an escape.
unsigned stuffing_mask(const char* bytes) {
  const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
  const __m128i marked = _mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8(frame_terminator)),
                                      _mm_cmpeq_epi8(block, _mm_set1_epi8(frame_escape)));
  return static_cast<unsigned>(_mm_movemask_epi8(marked));
}
#endif

std::size_t count_stuffed(const char* bytes, std::size_t size) {
  std::size_t count = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; i + block_bytes <= size; i += block_bytes) {
    // Most blocks have nothing to escape; the others a bit or two.
    for (unsigned mask = stuffing_mask(bytes + i); mask != 0; mask &= mask - 1) ++count;
  }
#endif
  for (; i < size; ++i) count += needs_stuffing(bytes[i]) ? 1 : 0;
  return count;
}

// Writes the stuffed form of `bytes` at `out`, which has room for it (at
// most twice `size`, and a block more when `readable` says more bytes may
// be read than `size`); returns the end of what it wrote.
char* write_stuffed(char* out, const char* bytes, std::size_t size, std::size_t readable) {
  std::size_t i = 0;
#if defined(__SSE2__)
  // A payload shorter than a block (a movement relay is 15 bytes) with a
  // block readable from its start is scanned in one go, and stored whole
  // when it has nothing to escape: what is stored past its end is written
  // over by what follows it.
  if (size < block_bytes && readable >= block_bytes) {
    if ((stuffing_mask(bytes) & ((1u << size) - 1)) == 0) {
      std::memcpy(out, bytes, block_bytes);
      return out + size;
    }
  }
  // A block without a byte to escape is copied whole; the output still has
  // room for it, since the rest of the output is at least as long as the rest of the input.
  while (i + block_bytes <= size) {
    const unsigned mask = stuffing_mask(bytes + i);
    if (mask == 0) {
      std::memcpy(out, bytes + i, block_bytes);
      out += block_bytes;
      i += block_bytes;
      continue;
    }
    const auto clean = static_cast<std::size_t>(__builtin_ctz(mask));
    std::memcpy(out, bytes + i, clean);
    out += clean;
    *out++ = frame_escape;
    *out++ = static_cast<char>(bytes[i + clean] ^ stuffing_mask_bits);
    i += clean + 1;
  }
  // The tail of a payload of a block or more: the last block overlaps bytes
  // already written, which went out as they are when none of them needed an
  // escape, so the whole block can be stored over them in one go.
  if (i < size && size >= block_bytes && stuffing_mask(bytes + size - block_bytes) == 0) {
    const std::size_t overlap = block_bytes - (size - i);
    std::memcpy(out - overlap, bytes + size - block_bytes, block_bytes);
    return out + (size - i);
  }
#endif
  for (; i < size; ++i) {
    if (needs_stuffing(bytes[i])) {
      *out++ = frame_escape;
      *out++ = static_cast<char>(bytes[i] ^ stuffing_mask_bits);
    } else {
      *out++ = bytes[i];
    }
  }
  return out;
}

// Grows `out` once by the exact stuffed size and fills it in place.
void append_stuffed(std::string& out, const char* bytes, std::size_t size) {
  if (size == 0) return;
  const std::size_t start = out.size();
  out.resize(start + size + count_stuffed(bytes, size));
  write_stuffed(&out[start], bytes, size, size);
}

}  // namespace

std::string encode_payload(std::int32_t header, std::string_view body) {
  std::string payload;
  payload.reserve(1 + body.size());
  payload.push_back(static_cast<char>(header & 0xFF));
  payload.append(body.data(), body.size());

  if (body.size() < min_compressed_body_bytes || payload.size() > max_compressed_payload_bytes) {
    return payload;
  }
  const int source_bytes = static_cast<int>(payload.size());
  const int bound_bytes = LZ4_compressBound(source_bytes);
  std::string compressed(compressed_head_bytes + static_cast<std::size_t>(bound_bytes), '\0');
  const int block_bytes =
      LZ4_compress_default(payload.data(), &compressed[compressed_head_bytes], source_bytes, bound_bytes);
  // Worth it only when the block is at least 2 bytes shorter than the payload.
  if (block_bytes <= 0 || payload.size() <= static_cast<std::size_t>(block_bytes) + 1) {
    return payload;
  }
  compressed.resize(compressed_head_bytes + static_cast<std::size_t>(block_bytes));
  compressed[0] = compressed_marker;
  compressed[1] = static_cast<char>(payload.size() >> 8);
  compressed[2] = static_cast<char>(payload.size() & 0xFF);
  return compressed;
}

std::size_t append_frame(std::string& out, std::string_view payload, crypto::CfbStream* encryptor) {
  const std::size_t start = out.size();
  if (encryptor == nullptr) {
    append_stuffed(out, payload.data(), payload.size());
  } else {
    static_assert(encrypted_marker != frame_terminator && encrypted_marker != frame_escape,
                  "the marker goes out unstuffed");
    out.push_back(encrypted_marker);
    char chunk[cipher_chunk_bytes];
    for (std::size_t offset = 0; offset < payload.size(); offset += cipher_chunk_bytes) {
      const std::size_t size = std::min(cipher_chunk_bytes, payload.size() - offset);
      encryptor->process(payload.data() + offset, chunk, size);
      append_stuffed(out, chunk, size);
    }
  }
  out.push_back(frame_terminator);
  return out.size() - start;
}

char* write_ready_frame(char* out, std::string_view payload, bool encrypted) {
  return write_ready_frame(out, payload, encrypted, payload.size());
}

char* write_ready_frame(char* out, std::string_view payload, bool encrypted, std::size_t readable_bytes) {
  if (encrypted) *out++ = encrypted_marker;
  out = write_stuffed(out, payload.data(), payload.size(), std::max(readable_bytes, payload.size()));
  *out++ = frame_terminator;
  return out;
}

std::size_t stuffing_added_bytes(std::string_view bytes) { return count_stuffed(bytes.data(), bytes.size()); }

std::string unstuff(std::string_view raw) {
  std::string bytes;
  bytes.reserve(raw.size());
  std::size_t run_start = 0;
  for (std::size_t escape = raw.find(frame_escape); escape != std::string_view::npos;
       escape = raw.find(frame_escape, run_start)) {
    bytes.append(raw.data() + run_start, escape - run_start);
    // An escape as the very last byte has nothing to modify and is dropped.
    if (escape + 1 == raw.size()) {
      return bytes;
    }
    bytes.push_back(static_cast<char>(raw[escape + 1] ^ stuffing_mask_bits));
    run_start = escape + 2;
  }
  bytes.append(raw.data() + run_start, raw.size() - run_start);
  return bytes;
}

std::optional<DecodedPayload> decode_payload(std::string bytes, crypto::CfbStream* decryptor) {
  std::size_t offset = 0;
  if (bytes.empty()) {
    return std::nullopt;
  }
  if (bytes[0] == encrypted_marker) {
    if (decryptor == nullptr) {
      return std::nullopt;
    }
    offset = 1;
    decryptor->process(&bytes[offset], bytes.size() - offset);
  }
  if (offset < bytes.size() && bytes[offset] == compressed_marker) {
    if (bytes.size() - offset < compressed_head_bytes) {
      return std::nullopt;
    }
    const std::size_t announced_bytes = (static_cast<std::size_t>(static_cast<std::uint8_t>(bytes[offset + 1])) << 8) |
                                        static_cast<std::uint8_t>(bytes[offset + 2]);
    const std::size_t block_bytes = bytes.size() - offset - compressed_head_bytes;
    // An empty payload has no header; a block too big for LZ4's int sizes is not ours.
    if (announced_bytes == 0 || block_bytes > static_cast<std::size_t>(INT_MAX)) {
      return std::nullopt;
    }
    std::string payload(announced_bytes, '\0');
    const int produced = LZ4_decompress_safe(&bytes[offset + compressed_head_bytes], &payload[0],
                                             static_cast<int>(block_bytes), static_cast<int>(announced_bytes));
    if (produced < 0 || static_cast<std::size_t>(produced) != announced_bytes) {
      return std::nullopt;
    }
    bytes.swap(payload);
    offset = 0;
  }
  if (offset >= bytes.size()) {
    return std::nullopt;
  }
  DecodedPayload decoded{static_cast<std::uint8_t>(bytes[offset]), std::string()};
  bytes.erase(0, offset + 1);
  decoded.body = std::move(bytes);
  return decoded;
}

}  // namespace network
