#include "crypto/cfb_batch.hpp"

#include <algorithm>
#include <cstring>

#include "crypto/cfb_stream_impl.hpp"

namespace crypto {

namespace {

constexpr std::size_t block_bytes = 16;
/// Scratch over this is freed after the run that needed it (a burst).
constexpr std::size_t kept_scratch_bytes = 64 * 1024;

// Calls `piece(bytes, size, at)` for the part of the stream's bytes from
// `from` to `to` (offsets in the joined sequence of its segments) that
// each segment holds, in order.
template <class Segments, class Piece>
void each_piece(Segments& segments, std::size_t first, std::size_t from, std::size_t to, Piece piece) {
  std::size_t at = 0;
  for (std::size_t i = first; i != static_cast<std::size_t>(-1) && at < to; i = segments[i].next) {
    const std::size_t begin = at;
    const std::size_t end = at + segments[i].size;
    const std::size_t low = std::max(begin, from);
    const std::size_t high = std::min(end, to);
    if (low < high) piece(segments[i].bytes + (low - begin), high - low, low);
    at = end;
  }
}

}  // namespace

CfbBatch::CfbBatch() = default;

CfbBatch::~CfbBatch() { detach_all(); }

void CfbBatch::add(CfbStream& stream, char* bytes, std::size_t size) {
  if (size == 0) return;
  CfbStream::Impl& s = *stream.impl_;
  if (s.engine != CfbStream::Engine::multi_buffer) {
    stream.process(bytes, size);
    return;
  }
  if (s.pending != nullptr && s.pending != this) s.pending->run();
  const std::size_t segment = segments_.size();
  segments_.push_back(Segment{reinterpret_cast<unsigned char*>(bytes), size, no_segment});
  if (s.pending == nullptr) {
    s.pending = this;
    s.pending_entry = entries_.size();
    entries_.push_back(Entry{&s, segment, segment, size, 0, 0, 0});
    return;
  }
  Entry& entry = entries_[s.pending_entry];
  segments_[entry.last_segment].next = segment;
  entry.last_segment = segment;
  entry.bytes += size;
}

void CfbBatch::forget(CfbStream::Impl& stream) {
  entries_[stream.pending_entry].stream = nullptr;
  stream.pending = nullptr;
}

void CfbBatch::detach_all() {
  for (Entry& entry : entries_) {
    if (entry.stream != nullptr) entry.stream->pending = nullptr;
  }
  entries_.clear();
  segments_.clear();
  jobs_.clear();
}

void CfbBatch::run() {
  if (entries_.empty()) return;
  // Where each stream's blocks go in the scratch.
  std::size_t scratch_bytes = 0;
  for (Entry& entry : entries_) {
    if (entry.stream == nullptr) continue;
    const std::size_t begun = entry.stream->position.partial_size;
    entry.head_bytes = begun > 0 ? std::min(entry.bytes, block_bytes - begun) : 0;
    entry.blocks = (entry.bytes - entry.head_bytes + block_bytes - 1) / block_bytes;
    entry.scratch_offset = scratch_bytes;
    scratch_bytes += entry.blocks * block_bytes;
  }
  if (scratch_bytes > scratch_capacity_) {
    scratch_.reset(new unsigned char[scratch_bytes]);
    scratch_capacity_ = scratch_bytes;
  }
  unsigned char* const scratch = scratch_.get();

  jobs_.clear();
  for (Entry& entry : entries_) {
    if (entry.stream == nullptr) continue;
    CfbStream::Impl& s = *entry.stream;
    // The block begun needs no AES: its keystream was kept.
    if (entry.head_bytes > 0) {
      const std::size_t begun = s.position.partial_size;
      each_piece(segments_, entry.first_segment, 0, entry.head_bytes,
                 [&](unsigned char* bytes, std::size_t size, std::size_t at) {
                   for (std::size_t i = 0; i < size; ++i) bytes[i] ^= s.keystream[begun + at + i];
                   s.follow(bytes, size);
                 });
    }
    if (entry.blocks == 0) continue;
    // X1 = E(C0), X(i+1) = E(P(i) xor X(i)): CBC from a zero IV over C0, P1, P2, ...
    unsigned char* const blocks = scratch + entry.scratch_offset;
    std::memcpy(blocks, s.position.last_block.data(), block_bytes);
    const std::size_t body = entry.head_bytes;
    each_piece(segments_, entry.first_segment, body, body + (entry.blocks - 1) * block_bytes,
               [&](unsigned char* bytes, std::size_t size, std::size_t at) {
                 std::memcpy(blocks + block_bytes + (at - body), bytes, size);
               });
    jobs_.push_back(MultiBufferAes::Job{&s.keys, blocks, entry.blocks * block_bytes});
  }
  try {
    MultiBufferAes::cbc_encrypt(jobs_.data(), jobs_.size());
  } catch (...) {
    detach_all();
    throw;
  }

  for (Entry& entry : entries_) {
    if (entry.stream == nullptr) continue;
    CfbStream::Impl& s = *entry.stream;
    s.pending = nullptr;
    if (entry.blocks == 0) continue;
    const unsigned char* const keystream = scratch + entry.scratch_offset;
    const std::size_t body = entry.head_bytes;
    each_piece(segments_, entry.first_segment, body, entry.bytes,
               [&](unsigned char* bytes, std::size_t size, std::size_t at) {
                 const unsigned char* key = keystream + (at - body);
                 for (std::size_t i = 0; i < size; ++i) bytes[i] ^= key[i];
                 s.follow(bytes, size);
               });
    if (s.position.partial_size > 0) {
      std::memcpy(s.keystream.data(), keystream + (entry.blocks - 1) * block_bytes, block_bytes);
    }
  }
  entries_.clear();
  segments_.clear();
  jobs_.clear();
  if (scratch_capacity_ > kept_scratch_bytes) {
    scratch_.reset();
    scratch_capacity_ = 0;
  }
}

}  // namespace crypto
