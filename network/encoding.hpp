#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace network {

// The body encoding: fields concatenated without tags; integers big-endian;
// a string is a u32 byte count followed by the bytes.

std::string reverse_bytes(std::string bytes);
std::string encode_u8(std::uint8_t value);
std::string encode_u16(std::uint16_t value);
std::string encode_u32(std::uint32_t value);
std::string encode_string(std::string_view bytes);

/// A cursor over a body. Readers never look past the end: a field that does
/// not fit in what is left yields 0 (integers) or the empty string, leaves the
/// cursor at the end and sets overran().
class BodyReader {
public:
  explicit BodyReader(std::string_view bytes) : bytes_(bytes) {}

  std::uint8_t read_u8();
  std::uint16_t read_u16();
  std::uint32_t read_u32();
  std::string read_string();

  std::size_t consumed() const { return position_; }
  std::size_t remaining() const { return bytes_.size() - position_; }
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
// BodyReader does and leave `buffer` empty.
std::uint8_t read_u8(std::string& buffer);
std::uint16_t read_u16(std::string& buffer);
std::uint32_t read_u32(std::string& buffer);
std::string read_string(std::string& buffer);

}  // namespace network
