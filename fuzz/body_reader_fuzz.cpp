// Walks arbitrary bytes with the cursor and with the consuming readers; the
// first byte chooses the field sequence so that every reader meets every offset.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "network/encoding.hpp"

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
