#pragma once

// The state of a CfbStream, shared with CfbBatch, which encrypts many
// streams' bytes together; nothing else includes it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include <openssl/types.h>

#include "crypto/cfb_pending.hpp"
#include "crypto/cfb_stream.hpp"
#include "crypto/multi_buffer_aes.hpp"

namespace crypto {

/// bytes ^= key over `size` bytes, eight at a time: a byte loop over
/// aliasing pointers is not vectorised, and took more time than the AES.
inline void xor_into(unsigned char* bytes, const unsigned char* key, std::size_t size) {
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t a;
    std::uint64_t b;
    std::memcpy(&a, bytes + i, 8);
    std::memcpy(&b, key + i, 8);
    a ^= b;
    std::memcpy(bytes + i, &a, 8);
  }
  for (; i < size; ++i) bytes[i] ^= key[i];
}

/// A stream's key and position, held by OpenSSL's context (engine openssl)
/// or here (engine multi_buffer).
struct CfbStream::Impl {
  Impl(Direction stream_direction, Engine stream_engine);
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  /// OpenSSL's context: (re)starts the stream at `iv`; a null key keeps the key already set.
  void start(const unsigned char* key, const unsigned char* iv);
  /// OpenSSL's context: runs the stream over `size` bytes.
  void run(const unsigned char* in, unsigned char* out, std::size_t size);
  /// Notes `size` more bytes of ciphertext in `position`.
  void follow(const unsigned char* ciphertext, std::size_t size);
  /// The multi-buffer engine, one stream alone: runs it over `size` bytes in
  /// place (encrypting a block at a time; decrypting many blocks together).
  void run_alone(unsigned char* bytes, std::size_t size);

  Direction direction;
  Engine engine;
  // Followed by both engines: OpenSSL's own register is not shown.
  Position position;
  EVP_CIPHER_CTX* context = nullptr;
  // The multi-buffer engine's key, shared by the two directions of a
  // session (none with OpenSSL's), and the keystream of the block begun
  // (the encryption of position.last_block) while position.partial_size > 0.
  std::shared_ptr<const MultiBufferAes::KeySchedule> keys;
  std::array<unsigned char, 16> keystream{};
  // The batch holding bytes of this stream that it has not encrypted yet,
  // and this stream's entry in it.
  CfbPending* pending = nullptr;
  std::size_t pending_entry = 0;
};

}  // namespace crypto
