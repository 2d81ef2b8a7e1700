#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace crypto {

/// One direction of an AES-128 stream in CFB mode with full-block (128-bit)
/// feedback: consecutive calls continue one stream, the output is as long as
/// the input.
class CfbStream {
public:
  enum class Direction { encrypt, decrypt };

  /// `key` and `iv` are 16 bytes each; throws std::invalid_argument otherwise.
  CfbStream(Direction direction, std::string_view key, std::string_view iv);
  ~CfbStream();
  CfbStream(const CfbStream&) = delete;
  CfbStream& operator=(const CfbStream&) = delete;

  /// Runs the stream over `bytes` in place.
  void process(char* bytes, std::size_t size);
  /// Runs the stream over `size` bytes at `in` into `out` (the same or non-overlapping).
  void process(const char* in, char* out, std::size_t size);
  /// Runs the stream over a copy of `bytes`.
  std::string process(std::string_view bytes);

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace crypto
