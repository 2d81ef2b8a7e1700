#include "network/encoding.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;
using network::BodyReader;

TEST(Encoding, WritersProduceBigEndianFields) {
  struct Case {
    const char* name;
    std::string encoded;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"u8", network::encode_u8(0xAB), "\xAB"s},
      {"u16 0x1234", network::encode_u16(0x1234), "\x12\x34"s},
      {"u16 max", network::encode_u16(0xFFFF), "\xFF\xFF"s},
      {"u32 1", network::encode_u32(1), "\x00\x00\x00\x01"s},
      {"u32 0x01020304", network::encode_u32(0x01020304), "\x01\x02\x03\x04"s},
      {"u32 of -1 as two's complement", network::encode_u32(static_cast<std::uint32_t>(-1)), "\xFF\xFF\xFF\xFF"s},
      {"string abc", network::encode_string("abc"), "\x00\x00\x00\x03" "abc"s},
      {"empty string", network::encode_string(""), "\x00\x00\x00\x00"s},
      {"string with 00 7D 7E", network::encode_string("\x00\x7D\x7E"s), "\x00\x00\x00\x03\x00\x7D\x7E"s},
      {"reverse_bytes", network::reverse_bytes("\x01\x02\x03"s), "\x03\x02\x01"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.encoded, c.expected);
  }
}

TEST(Encoding, FieldsReadBackInOrderAndEmptyTheBuffer) {
  std::string buffer = network::encode_u16(0x1234) + network::encode_u32(1) + network::encode_string("abc");
  ASSERT_EQ(buffer, "\x12\x34\x00\x00\x00\x01\x00\x00\x00\x03" "abc"s);
  ASSERT_EQ(buffer.size(), 13u);

  EXPECT_EQ(network::read_u16(buffer), 0x1234);
  EXPECT_EQ(buffer.size(), 11u);
  EXPECT_EQ(network::read_u32(buffer), 1u);
  EXPECT_EQ(network::read_string(buffer), "abc");
  EXPECT_TRUE(buffer.empty());
}

TEST(Encoding, CursorReadsTheSameFieldsWithoutChangingTheInput) {
  const std::string body = network::encode_u8(7) + network::encode_u16(0xBEEF) + network::encode_u32(0xDEADBEEF) +
                           network::encode_string("\x00\x7D\x7E"s) + network::encode_string("") + "tail";
  BodyReader reader(body);
  EXPECT_EQ(reader.read_u8(), 7);
  EXPECT_EQ(reader.read_u16(), 0xBEEF);
  EXPECT_EQ(reader.read_u32(), 0xDEADBEEFu);
  EXPECT_EQ(reader.read_string(), "\x00\x7D\x7E"s);
  const std::size_t before_empty = reader.consumed();
  EXPECT_EQ(reader.read_string(), "");
  EXPECT_EQ(reader.consumed(), before_empty + 4) << "an empty string consumes exactly its count";
  EXPECT_FALSE(reader.overran());
  EXPECT_EQ(reader.rest(), "tail") << "bytes after the last field are left alone";
  EXPECT_EQ(reader.remaining(), 4u);
}

// Every reader on every too-short input: 0 or empty, input fully consumed,
// and (under AddressSanitizer) no byte beyond the end touched. The inputs are
// copied into exactly-sized heap buffers so that a read past the end is caught.
TEST(Encoding, ReadsPastTheEndYieldZeroAndEmptyTheBuffer) {
  struct Case {
    const char* name;
    std::string input;
    std::function<std::string(std::string&)> read_free;
    std::function<std::string(BodyReader&)> read_cursor;
  };
  const auto u8_free = [](std::string& b) { return std::to_string(network::read_u8(b)); };
  const auto u16_free = [](std::string& b) { return std::to_string(network::read_u16(b)); };
  const auto u32_free = [](std::string& b) { return std::to_string(network::read_u32(b)); };
  const auto str_free = [](std::string& b) { return network::read_string(b); };
  const auto u8_cur = [](BodyReader& r) { return std::to_string(r.read_u8()); };
  const auto u16_cur = [](BodyReader& r) { return std::to_string(r.read_u16()); };
  const auto u32_cur = [](BodyReader& r) { return std::to_string(r.read_u32()); };
  const auto str_cur = [](BodyReader& r) { return r.read_string(); };
  const std::vector<Case> cases = {
      {"u8 on empty", "", u8_free, u8_cur},
      {"u16 on empty", "", u16_free, u16_cur},
      {"u16 on 1 byte", "\x12", u16_free, u16_cur},
      {"u32 on empty", "", u32_free, u32_cur},
      {"u32 on 3 bytes", "\x01\x02\x03", u32_free, u32_cur},
      {"string on empty", "", str_free, str_cur},
      {"string with 2 count bytes", "\x00\x00"s, str_free, str_cur},
      {"string whose count is 1 past the end", "\x00\x00\x00\x04" "abc"s, str_free, str_cur},
      {"string whose count is huge", "\xFF\xFF\xFF\xFF" "abc"s, str_free, str_cur},
      {"string with count and no bytes", "\x00\x00\x00\x01"s, str_free, str_cur},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string buffer = c.input;
    buffer.shrink_to_fit();
    const std::string value = c.read_free(buffer);
    EXPECT_TRUE(value == "0" || value.empty()) << value;
    EXPECT_TRUE(buffer.empty());

    const std::vector<char> exact(c.input.begin(), c.input.end());
    BodyReader reader(std::string_view(exact.data(), exact.size()));
    EXPECT_EQ(c.read_cursor(reader), value);
    EXPECT_TRUE(reader.overran());
    EXPECT_TRUE(reader.empty());
    EXPECT_EQ(reader.consumed(), c.input.size());
    // Once at the end every further read stays at 0 / empty.
    EXPECT_EQ(reader.read_u32(), 0u);
    EXPECT_EQ(reader.read_string(), "");
  }
}

TEST(Encoding, OverrunOfOneFieldDoesNotSpoilEarlierFields) {
  const std::string body = network::encode_u32(9) + "\x00\x00\x00\x10" "short"s;
  BodyReader reader(body);
  EXPECT_EQ(reader.read_u32(), 9u);
  EXPECT_FALSE(reader.overran());
  EXPECT_EQ(reader.read_string(), "");
  EXPECT_TRUE(reader.overran());
  EXPECT_EQ(reader.consumed(), body.size());
}

}  // namespace
