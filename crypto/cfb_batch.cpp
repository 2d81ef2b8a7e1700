#include "crypto/cfb_batch.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "crypto/cfb_stream_impl.hpp"

namespace crypto {

namespace {

constexpr std::size_t block_bytes = 16;
/// A stream with no more blocks than this to encrypt is run alone.
constexpr std::size_t max_blocks_alone = 2;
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
  if (s.engine != CfbStream::Engine::multi_buffer || s.direction != CfbStream::Direction::encrypt) {
    stream.process(bytes, size);
    return;
  }
  if (s.pending != nullptr && s.pending != this) s.pending->run();
  added_bytes_ += size;
  // Filled field by field: a braced temporary copied in costs a stall of
  // the store buffer per call, more than the rest of add().
  const std::size_t segment = segments_.size();
  segments_.emplace_back();
  Segment& added = segments_.back();
  added.bytes = reinterpret_cast<unsigned char*>(bytes);
  added.size = size;
  added.next = no_segment;
  if (s.pending == nullptr) {
    s.pending = this;
    s.pending_entry = entries_.size();
    entries_.emplace_back();
    Entry& entry = entries_.back();
    entry.stream = &s;
    entry.first_segment = segment;
    entry.last_segment = segment;
    entry.bytes = size;
    return;
  }
  Entry& entry = entries_[s.pending_entry];
  segments_[entry.last_segment].next = segment;
  entry.last_segment = segment;
  entry.bytes += size;
}

void CfbBatch::forget(std::size_t entry) {
  entries_[entry].stream->pending = nullptr;
  entries_[entry].stream = nullptr;
}

void CfbBatch::detach_all() {
  for (Entry& entry : entries_) {
    if (entry.stream != nullptr) entry.stream->pending = nullptr;
  }
  entries_.clear();
  segments_.clear();
  jobs_.clear();
  added_bytes_ = 0;
}

void CfbBatch::run() {
  if (entries_.empty()) return;
  // A stream's blocks take less than its bytes and one block more.
  const std::size_t scratch_bound = added_bytes_ + block_bytes * entries_.size();
  if (scratch_bound > scratch_capacity_) {
    scratch_.reset(new unsigned char[scratch_bound]);
    scratch_capacity_ = scratch_bound;
  }
  unsigned char* const scratch = scratch_.get();
  std::size_t scratch_used = 0;

  jobs_.clear();
  for (Entry& entry : entries_) {
    if (entry.stream == nullptr) continue;
    CfbStream::Impl& s = *entry.stream;
    CfbStream::Position& p = s.position;
    const std::size_t begun = p.partial_size;
    entry.head_bytes = begun > 0 ? std::min(entry.bytes, block_bytes - begun) : 0;
    entry.blocks = (entry.bytes - entry.head_bytes + block_bytes - 1) / block_bytes;
    if (entry.blocks <= max_blocks_alone) {
      // A job's bookkeeping costs more than a block or two at a time.
      each_piece(segments_, entry.first_segment, 0, entry.bytes,
                 [&](unsigned char* piece, std::size_t size, std::size_t) { s.run_alone(piece, size); });
      s.pending = nullptr;
      entry.stream = nullptr;
      continue;
    }
    entry.scratch_offset = scratch_used;
    scratch_used += entry.blocks * block_bytes;
    const bool one_segment = entry.first_segment == entry.last_segment;
    unsigned char* const bytes = segments_[entry.first_segment].bytes;
    // The block begun needs no AES: its keystream was kept.
    if (entry.head_bytes > 0) {
      if (one_segment) {
        xor_into(bytes, s.keystream.data() + begun, entry.head_bytes);
        std::memcpy(p.partial.data() + begun, bytes, entry.head_bytes);
        p.partial_size = begun + entry.head_bytes;
        if (p.partial_size == block_bytes) {
          p.last_block = p.partial;
          p.partial_size = 0;
        }
      } else {
        each_piece(segments_, entry.first_segment, 0, entry.head_bytes,
                   [&](unsigned char* piece, std::size_t size, std::size_t at) {
                     xor_into(piece, s.keystream.data() + begun + at, size);
                     s.follow(piece, size);
                   });
      }
    }
    if (entry.blocks == 0) continue;
    // X1 = E(C0), X(i+1) = E(P(i) xor X(i)): CBC from a zero IV over C0, P1, P2, ...
    unsigned char* const blocks = scratch + entry.scratch_offset;
    std::memcpy(blocks, p.last_block.data(), block_bytes);
    const std::size_t body = entry.head_bytes;
    const std::size_t copied = (entry.blocks - 1) * block_bytes;
    if (one_segment) {
      std::memcpy(blocks + block_bytes, bytes + body, copied);
    } else {
      each_piece(segments_, entry.first_segment, body, body + copied,
                 [&](unsigned char* piece, std::size_t size, std::size_t at) {
                   std::memcpy(blocks + block_bytes + (at - body), piece, size);
                 });
    }
    jobs_.emplace_back();
    MultiBufferAes::Job& job = jobs_.back();
    job.keys = s.keys.get();
    job.blocks = blocks;
    job.size = entry.blocks * block_bytes;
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
    CfbStream::Position& p = s.position;
    if (entry.first_segment == entry.last_segment) {
      // Whole blocks from the block boundary on: the last one (whole or
      // not) and the one before it are the stream's position.
      unsigned char* const ciphertext = segments_[entry.first_segment].bytes + body;
      const std::size_t size = entry.bytes - body;
      xor_into(ciphertext, keystream, size);
      const std::size_t tail = size % block_bytes;
      if (tail == 0) {
        std::memcpy(p.last_block.data(), ciphertext + size - block_bytes, block_bytes);
      } else {
        if (entry.blocks >= 2) std::memcpy(p.last_block.data(), ciphertext + size - tail - block_bytes, block_bytes);
        std::memcpy(p.partial.data(), ciphertext + size - tail, tail);
      }
      p.partial_size = tail;
    } else {
      each_piece(segments_, entry.first_segment, body, entry.bytes,
                 [&](unsigned char* piece, std::size_t size, std::size_t at) {
                   xor_into(piece, keystream + (at - body), size);
                   s.follow(piece, size);
                 });
    }
    if (p.partial_size > 0) {
      std::memcpy(s.keystream.data(), keystream + (entry.blocks - 1) * block_bytes, block_bytes);
    }
  }
  entries_.clear();
  segments_.clear();
  jobs_.clear();
  added_bytes_ = 0;
  if (scratch_capacity_ > kept_scratch_bytes) {
    scratch_.reset();
    scratch_capacity_ = 0;
  }
}

}  // namespace crypto
