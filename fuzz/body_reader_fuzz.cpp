// Walks arbitrary bytes with the cursor and with the consuming readers; the
// first byte chooses the field sequence so that every reader meets every offset.
// Seeds: bodies of fields written by our encoders, each behind the plan that reads them back.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "network/encoding.hpp"

namespace {

std::vector<std::string> make_seeds() {
  using namespace network;
  // Plans read two bits per step, lowest first: 0 u8, 1 u16, 2 u32, 3 string.
  return {
      encode_u8(0x00) + encode_u8(1) + encode_u8(2) + encode_u8(3) + encode_u8(4),
      encode_u8(0xE4) + encode_u8(7) + encode_u16(300) + encode_u32(70000) + encode_string("name"),
      encode_u8(0xFF) + encode_string("") + encode_string(std::string(300, 'x')) + encode_string("\x7E\x7D"),
      encode_u8(0x1B) + encode_string("cut") + encode_u32(1) + encode_u16(2),
      encode_u8(0x03) + std::string("\x00\x10short", 7),
  };
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::write_seeds_if_asked(make_seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::uint8_t plan = data[0];
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  network::BodyReader reader(bytes);
  std::string buffer(bytes);
  for (int step = 0; step < 64 && !(reader.empty() && buffer.empty()); ++step) {
    std::size_t reader_got = 0;
    std::size_t buffer_got = 0;
    switch ((plan >> ((step % 4) * 2)) & 3) {
      case 0: reader_got = reader.read_u8(); buffer_got = network::read_u8(buffer); break;
      case 1: reader_got = reader.read_u16(); buffer_got = network::read_u16(buffer); break;
      case 2: reader_got = reader.read_u32(); buffer_got = network::read_u32(buffer); break;
      default: reader_got = reader.read_string().size(); buffer_got = network::read_string(buffer).size(); break;
    }
    // Both readers follow the same rules, so they must agree at every step.
    if (reader_got != buffer_got || reader.remaining() != buffer.size() || reader.consumed() > bytes.size()) {
      std::abort();
    }
  }
  return 0;
}
