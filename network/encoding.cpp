#include "network/encoding.hpp"

#include <algorithm>

namespace network {

namespace {

constexpr std::size_t u16_bytes = 2;
constexpr std::size_t u32_bytes = 4;

std::uint8_t byte_at(std::string_view bytes, std::size_t index) {
  return static_cast<std::uint8_t>(bytes[index]);
}

// Integers are written most significant byte first, independent of the
// host's byte order.
void append_u32(std::string& out, std::uint32_t value) {
  out.push_back(static_cast<char>(value >> 24));
  out.push_back(static_cast<char>(value >> 16));
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value));
}

// Runs one free reader over `buffer` through a BodyReader and removes what it
// consumed; an overrun consumes everything, so the buffer ends empty.
template <typename Read>
auto read_front(std::string& buffer, Read read) {
  BodyReader reader(buffer);
  auto value = read(reader);
  buffer.erase(0, reader.consumed());
  return value;
}

}  // namespace

std::string reverse_bytes(std::string bytes) {
  std::reverse(bytes.begin(), bytes.end());
  return bytes;
}

std::string encode_u8(std::uint8_t value) { return std::string(1, static_cast<char>(value)); }

std::string encode_u16(std::uint16_t value) {
  std::string out;
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value));
  return out;
}

std::string encode_u32(std::uint32_t value) {
  std::string out;
  out.reserve(u32_bytes);
  append_u32(out, value);
  return out;
}

std::string encode_string(std::string_view bytes) {
  std::string out;
  out.reserve(u32_bytes + bytes.size());
  append_u32(out, static_cast<std::uint32_t>(bytes.size()));
  out.append(bytes.data(), bytes.size());
  return out;
}

std::uint8_t BodyReader::read_u8() {
  if (remaining() < 1) {
    position_ = bytes_.size();
    overran_ = true;
    return 0;
  }
  return byte_at(bytes_, position_++);
}

std::uint16_t BodyReader::read_u16() {
  if (remaining() < u16_bytes) {
    position_ = bytes_.size();
    overran_ = true;
    return 0;
  }
  const auto value = static_cast<std::uint16_t>((byte_at(bytes_, position_) << 8) | byte_at(bytes_, position_ + 1));
  position_ += u16_bytes;
  return value;
}

std::uint32_t BodyReader::read_u32() {
  if (remaining() < u32_bytes) {
    position_ = bytes_.size();
    overran_ = true;
    return 0;
  }
  const std::uint32_t value = (std::uint32_t{byte_at(bytes_, position_)} << 24) |
                              (std::uint32_t{byte_at(bytes_, position_ + 1)} << 16) |
                              (std::uint32_t{byte_at(bytes_, position_ + 2)} << 8) |
                              std::uint32_t{byte_at(bytes_, position_ + 3)};
  position_ += u32_bytes;
  return value;
}

std::string BodyReader::read_string() {
  if (remaining() < u32_bytes) {
    position_ = bytes_.size();
    overran_ = true;
    return std::string();
  }
  const std::uint32_t count = read_u32();
  // Compared as size_t so a count near 2^32 cannot wrap the bound check.
  if (count > remaining()) {
    position_ = bytes_.size();
    overran_ = true;
    return std::string();
  }
  std::string value(bytes_.substr(position_, count));
  position_ += count;
  return value;
}

std::uint8_t read_u8(std::string& buffer) {
  return read_front(buffer, [](BodyReader& reader) { return reader.read_u8(); });
}

std::uint16_t read_u16(std::string& buffer) {
  return read_front(buffer, [](BodyReader& reader) { return reader.read_u16(); });
}

std::uint32_t read_u32(std::string& buffer) {
  return read_front(buffer, [](BodyReader& reader) { return reader.read_u32(); });
}

std::string read_string(std::string& buffer) {
  return read_front(buffer, [](BodyReader& reader) { return reader.read_string(); });
}

}  // namespace network
