#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace network {

// The body encoding: fields concatenated without tags; integers big-endian;
// a string is a u32 byte count followed by the bytes.

/// The bytes in reverse order.
std::string reverse_bytes(std::string bytes);
/// One byte.
std::string encode_u8(std::uint8_t value);
/// Two bytes, big-endian.
std::string encode_u16(std::uint16_t value);
/// Four bytes, big-endian; signed ids travel as their two's-complement pattern.
std::string encode_u32(std::uint32_t value);
/// The byte count as a u32, then the bytes as they are.
std::string encode_string(std::string_view bytes);

/// A cursor over a body. Readers never look past the end: a field that does
/// not fit in what is left yields 0 (integers) or the empty string, leaves the
/// cursor at the end and sets overran(). A string whose count runs past the
/// end yields the empty string too, not the bytes that happen to remain.
class BodyReader {
public:
  explicit BodyReader(std::string_view bytes) : bytes_(bytes) {}

  /// One byte, or 0 past the end.
  std::uint8_t read_u8();
  /// Two bytes big-endian, or 0 past the end.
  std::uint16_t read_u16();
  /// Four bytes big-endian, or 0 past the end.
  std::uint32_t read_u32();
  /// A u32 count and that many bytes, or the empty string past the end.
  std::string read_string();

  /// Bytes read so far (the whole input once a read has overrun).
  std::size_t consumed() const { return position_; }
  /// Bytes not read yet.
  std::size_t remaining() const { return bytes_.size() - position_; }
  /// True when nothing is left to read.
  bool empty() const { return remaining() == 0; }
  /// True once any read asked for more bytes than were left.
  bool overran() const { return overran_; }
  /// What has not been read yet.
  std::string_view rest() const { return bytes_.substr(position_); }

private:
  std::string_view bytes_;
  std::size_t position_ = 0;
  bool overran_ = false;
};

// Readers over a mutable byte string: each takes its field from the front of
// `buffer` and removes the bytes it consumed. Past the end they behave as
// BodyReader does and leave `buffer` empty: integers read as 0, a string
// (short count or count beyond the end) as the empty string.

/// The first byte; removes 1 byte.
std::uint8_t read_u8(std::string& buffer);
/// The first 2 bytes big-endian; removes 2 bytes.
std::uint16_t read_u16(std::string& buffer);
/// The first 4 bytes big-endian; removes 4 bytes.
std::uint32_t read_u32(std::string& buffer);
/// A u32 count n and the n bytes after it; removes 4 + n bytes.
std::string read_string(std::string& buffer);

}  // namespace network
