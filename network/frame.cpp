#include "network/frame.hpp"

#include <algorithm>
#include <climits>
#include <utility>

#include <lz4.h>

#include "crypto/cfb_stream.hpp"

namespace network {

namespace {

constexpr char compressed_marker = static_cast<char>(0xF0);
constexpr char encrypted_marker = static_cast<char>(0xF1);
constexpr char stuffing_mask = 0x20;
/// Marker byte plus the 16-bit uncompressed length.
constexpr std::size_t compressed_head_bytes = 3;
/// Encrypted bytes are stuffed from a stack buffer in chunks of this size, so
/// encrypting a frame allocates nothing beyond the output.
constexpr std::size_t cipher_chunk_bytes = 4096;

bool needs_stuffing(char byte) { return byte == frame_terminator || byte == frame_escape; }

// Copies the runs between bytes that need escaping in one append each.
void append_stuffed(std::string& out, const char* bytes, std::size_t size) {
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (needs_stuffing(bytes[i])) {
      out.append(bytes + run_start, i - run_start);
      out.push_back(frame_escape);
      out.push_back(static_cast<char>(bytes[i] ^ stuffing_mask));
      run_start = i + 1;
    }
  }
  out.append(bytes + run_start, size - run_start);
}

void append_stuffed_byte(std::string& out, char byte) { append_stuffed(out, &byte, 1); }

std::size_t stuffed_size(std::string_view bytes) {
  std::size_t size = bytes.size();
  for (const char byte : bytes) {
    size += needs_stuffing(byte) ? 1 : 0;
  }
  return size;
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
    out.reserve(start + stuffed_size(payload) + 1);
    append_stuffed(out, payload.data(), payload.size());
  } else {
    // Ciphertext is close to uniform: about 1 byte in 128 needs an escape.
    out.reserve(start + 2 + payload.size() + payload.size() / 64 + 8);
    append_stuffed_byte(out, encrypted_marker);
    char chunk[cipher_chunk_bytes];
    for (std::size_t offset = 0; offset < payload.size(); offset += cipher_chunk_bytes) {
      const std::size_t size = std::min(cipher_chunk_bytes, payload.size() - offset);
      payload.copy(chunk, size, offset);
      encryptor->process(chunk, size);
      append_stuffed(out, chunk, size);
    }
  }
  out.push_back(frame_terminator);
  return out.size() - start;
}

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
    bytes.push_back(static_cast<char>(raw[escape + 1] ^ stuffing_mask));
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
