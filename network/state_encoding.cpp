#include "network/state_encoding.hpp"

namespace network {

std::string encode_i64(std::int64_t value) {
  const auto bits = static_cast<std::uint64_t>(value);
  return encode_u32(static_cast<std::uint32_t>(bits >> 32)) + encode_u32(static_cast<std::uint32_t>(bits));
}

std::int64_t read_i64(BodyReader& reader) {
  // With fewer than eight bytes left one of the two reads overruns.
  const std::uint64_t high = reader.read_u32();
  const std::uint64_t low = reader.read_u32();
  if (reader.overran()) return 0;
  return static_cast<std::int64_t>((high << 32) | low);
}

std::string encode_bool(bool value) { return encode_u8(value ? 1 : 0); }

bool read_bool(BodyReader& reader) {
  const std::uint8_t value = reader.read_u8();
  if (value > 1) {
    // Reading on to the end and past it marks the reader overrun.
    while (!reader.overran()) reader.read_u8();
    return false;
  }
  return value == 1;
}

}  // namespace network
