#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "crypto/cfb_pending.hpp"
#include "crypto/cfb_stream.hpp"
#include "crypto/multi_buffer_aes.hpp"

namespace crypto {

/// Encrypts the bytes of many encrypting CfbStreams together. In CFB mode
/// each block of a stream needs the ciphertext of the one before, so a
/// stream alone keeps the AES unit waiting on itself; the keystream of a
/// stream's whole blocks is the AES-CBC encryption, from a zero IV, of its
/// last ciphertext block followed by the plaintext, so the multi-buffer
/// library computes the streams of a batch side by side. The bytes and the
/// streams' positions come out as if each stream had processed its bytes
/// alone, in the order added. Bytes of a stream whose engine is OpenSSL's,
/// or of a decrypting stream, are processed at once, when added. One thread
/// at a time.
class CfbBatch final : private CfbPending {
public:
  CfbBatch();
  /// Streams with bytes not yet run are left where they were, and so are the bytes.
  ~CfbBatch();
  CfbBatch(const CfbBatch&) = delete;
  CfbBatch& operator=(const CfbBatch&) = delete;

  /// `size` bytes at `bytes`, to be run in place through `stream` after the
  /// bytes it was given before. The bytes must stay where they are, and the
  /// stream alive or destroyed, until run(). A stream that waits in another
  /// batch has that batch run first.
  void add(CfbStream& stream, char* bytes, std::size_t size);
  /// Encrypts everything added since the last run.
  void run() override;
  /// True when nothing waits for run().
  bool empty() const { return entries_.empty(); }

private:
  friend struct CfbStream::Impl;
  static constexpr std::size_t no_segment = static_cast<std::size_t>(-1);
  // A stream's bytes in this batch: a list of segments in the order added.
  struct Entry {
    CfbStream::Impl* stream;  // null once the stream is gone
    std::size_t first_segment;
    std::size_t last_segment;
    std::size_t bytes;
    std::size_t head_bytes;  // those that end the block the stream had begun
    std::size_t blocks;      // whole or partial blocks after the head
    std::size_t scratch_offset;
  };
  struct Segment {
    unsigned char* bytes;
    std::size_t size;
    std::size_t next;
  };

  /// The stream of entry `entry` is being destroyed: its bytes are left alone.
  void forget(std::size_t entry) override;
  void detach_all();

  std::vector<Entry> entries_;
  std::vector<Segment> segments_;
  std::vector<MultiBufferAes::Job> jobs_;
  std::size_t added_bytes_ = 0;
  // The CBC input and output of every stream: its last ciphertext block and
  // its plaintext but the last block, encrypted in place into its keystream.
  std::unique_ptr<unsigned char[]> scratch_;
  std::size_t scratch_capacity_ = 0;
};

}  // namespace crypto
