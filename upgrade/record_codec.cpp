#include "upgrade/record_codec.hpp"

namespace upgrade {

void RecordWriter::u16(std::uint16_t value) {
  out_.push_back(static_cast<char>(value >> 8));
  out_.push_back(static_cast<char>(value));
}

void RecordWriter::u32(std::uint32_t value) {
  const char bytes[4] = {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
                         static_cast<char>(value)};
  out_.append(bytes, sizeof bytes);
}

void RecordWriter::u64(std::uint64_t value) {
  u32(static_cast<std::uint32_t>(value >> 32));
  u32(static_cast<std::uint32_t>(value));
}

void RecordWriter::bytes(std::string_view bytes) {
  u32(static_cast<std::uint32_t>(bytes.size()));
  out_.append(bytes.data(), bytes.size());
}

void RecordWriter::patch_u64(std::size_t at, std::uint64_t value) {
  for (std::size_t i = 0; i < 8; ++i) out_[at + i] = static_cast<char>(value >> (56 - 8 * i));
}

std::uint64_t RecordReader::u64() {
  // With fewer than eight bytes left one of the two reads overruns.
  const std::uint64_t high = reader_.read_u32();
  const std::uint64_t low = reader_.read_u32();
  if (reader_.overran()) return 0;
  return (high << 32) | low;
}

bool RecordReader::boolean() {
  const std::uint8_t value = reader_.read_u8();
  if (value > 1) {
    fail();
    return false;
  }
  return value == 1;
}

void RecordReader::raw(unsigned char* data, std::size_t size) {
  if (reader_.remaining() < size) {
    // Reads the rest and past it, so that the reader is overrun.
    while (!reader_.overran()) reader_.read_u8();
    return;
  }
  for (std::size_t i = 0; i < size; ++i) data[i] = reader_.read_u8();
}

bool RecordReader::plausible_count(std::uint32_t count, std::size_t entry_bytes) const {
  return !overran() && count <= remaining() / entry_bytes;
}

}  // namespace upgrade
