#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace crypto {

class CfbBatch;

/// One direction of an AES-128 stream in CFB mode with full-block (128-bit)
/// feedback: consecutive calls continue one stream, the output is as long as
/// the input.
class CfbStream {
public:
  enum class Direction { encrypt, decrypt };

  /// What computes a stream: OpenSSL's CFB mode, one stream at a time; or
  /// the multi-buffer library's AES (see MultiBufferAes), with a smaller
  /// state than OpenSSL's context, which encrypts the streams of a CfbBatch
  /// side by side, encrypts a stream alone a block at a time and decrypts
  /// its independent blocks together. The bytes are the same.
  enum class Engine { openssl, multi_buffer };

  /// Where a stream stands: the last whole block of ciphertext (the IV at
  /// first) and the ciphertext of the block begun since. That is all of the
  /// stream's state besides the key.
  struct Position {
    std::array<unsigned char, 16> last_block{};
    std::array<unsigned char, 16> partial{};
    std::size_t partial_size = 0;
  };

  /// `key` and `iv` are 16 bytes each; throws std::invalid_argument otherwise.
  /// The engine is default_engine().
  CfbStream(Direction direction, std::string_view key, std::string_view iv);
  /// As above, with the engine given; multi_buffer where it is not available
  /// is openssl.
  CfbStream(Direction direction, std::string_view key, std::string_view iv, Engine engine);
  /// A stream that goes on from `position`, taken from a stream of the same
  /// key and direction. Throws std::invalid_argument for a key that is not 16
  /// bytes or a partial block of 16 bytes or more.
  CfbStream(Direction direction, std::string_view key, const Position& position);
  CfbStream(Direction direction, std::string_view key, const Position& position, Engine engine);
  /// As above, in `same_key`'s engine, for a stream under the key of
  /// `same_key` (the other direction of a session): with the multi-buffer
  /// engine both hold one key schedule between them, and a key that is not
  /// `same_key`'s throws std::invalid_argument too.
  CfbStream(Direction direction, std::string_view key, const Position& position, const CfbStream& same_key);
  ~CfbStream();
  CfbStream(const CfbStream&) = delete;
  CfbStream& operator=(const CfbStream&) = delete;

  /// Runs the stream over `bytes` in place.
  void process(char* bytes, std::size_t size);
  /// Runs the stream over `size` bytes at `in` into `out` (the same or non-overlapping).
  void process(const char* in, char* out, std::size_t size);
  /// Runs the stream over a copy of `bytes`.
  std::string process(std::string_view bytes);

  /// The stream's position now.
  Position position() const;
  /// Puts a decrypting stream back to `position`, taken from it earlier, as
  /// if the bytes processed since had never come (bytes that turned out not
  /// to be for this stream). Throws std::logic_error on an encrypting stream.
  void rewind(const Position& position);

  /// The engine this stream uses.
  Engine engine() const;
  /// multi_buffer when the library is present and usable on this CPU (decided
  /// once per process, see MultiBufferAes), otherwise openssl.
  static Engine default_engine();
  /// What default_engine() computes with, in words, for the log.
  static const std::string& default_engine_description();

private:
  friend class CfbBatch;
  CfbStream(Direction direction, std::string_view key, const Position& position, Engine engine,
            const CfbStream* same_key);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace crypto
