/*
 * Checks the byte layout of the game's messages in both directions. Builders are compared with
 * literal bodies, and one of them also as a finished frame; parsers get literal bodies, or a
 * builder's own output, and must return how many bytes they used. Numbers are big-endian, and a
 * string carries its length in four bytes in front. No connected session takes part.
 */
#include "game/messages.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "network/frame.hpp"

namespace {

using namespace std::string_literals;
using network::Command;

// The bodies hold zero bytes, so their literals need the s suffix: a plain literal turned into a
// std::string would end at its first zero.
TEST(Messages, BuildersProduceTheCatalogueBodies) {
  struct Case {
    const char* name;
    Command command;
    std::int32_t header;
    std::string body;
  };
  const std::string envelope = "{\"id\":\"42\",\"time\":\"2013-05-01T12:34:56\"}";
  // Bodies are compared before framing, so the 0x7E in MoveRelay stands as an ordinary byte here,
  // although the same value closes a frame.
  const std::vector<Case> cases = {
      {"Logout()", game::Logout(), 1, ""},
      {"Logout(5)", game::Logout(5), 1, "\x00\x00\x00\x05"s},
      {"Logout(-1) as two's complement", game::Logout(-1), 1, "\xFF\xFF\xFF\xFF"s},
      {"CipherStart", game::CipherStart(), 3, ""},
      {"LoginAccepted", game::LoginAccepted("SK", "sig", 0x01020304), 5,
       "\x00\x00\x00\x02" "SK" "\x00\x00\x00\x03" "sig" "\x01\x02\x03\x04"s},
      {"MoveRelay", game::MoveRelay(9, 0x0102, 0x0304, 0xFFFE, 0x7E, 0x00), 6,
       "\x00\x00\x00\x09\x01\x02\x03\x04\xFF\xFE\x7E\x00"s},
      {"LoginUnknown", game::LoginUnknown(), 9, ""},
      {"Admitted", game::Admitted(), 10, ""},
      {"UserData passes the bytes through", game::UserData("\x00\x00\x00\x09\x00\x00\x00\x04\x00\x02\x01"s), 11,
       "\x00\x00\x00\x09\x00\x00\x00\x04\x00\x02\x01"s},
      {"Revision(7, 3)", game::Revision(7, 3), 13, "\x00\x00\x00\x07\x00\x00\x00\x03"s},
      {"Refused", game::Refused(), 15, ""},
      {"Error(1)", game::Error(game::error_unsupported_version), 16, "\x00\x00\x00\x01"s},
      {"Stage stage:x", game::Stage("stage:x"), 18, "\x00\x00\x00\x07" "stage:x"s},
      {"MessageRelay", game::MessageRelay(envelope, "{\"a\":1}"), 21,
       "\x00\x00\x00\x28"s + envelope + "\x00\x00\x00\x07" "{\"a\":1}"s},
  };
  // MessageRelay's expected body has this length written out as 0x28, which is 40. An envelope
  // edited without that prefix stops the test here, before the cases give a misleading mismatch.
  ASSERT_EQ(envelope.size(), 40u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.command.header(), c.header);
    EXPECT_EQ(c.command.body(), c.body);
    EXPECT_EQ(c.command.sender().lock(), nullptr);
    // Logout shares header 1 with the disconnect notice, so the header alone cannot tell the two
    // apart.
    EXPECT_FALSE(c.command.is_disconnect_notice());
  }
}

// Header 13 goes out as the single byte 0x0D, the eight body bytes follow, and 0x7E ends the
// frame.
TEST(Messages, RevisionAsAPlainFrame) {
  const Command revision = game::Revision(7, 3);
  std::string frame;
  network::append_frame(frame, network::encode_payload(revision.header(), revision.body()), nullptr);
  EXPECT_EQ(frame, "\x0D\x00\x00\x00\x07\x00\x00\x00\x03\x7E"s);
}

TEST(Messages, ParseLogin) {
  // Four bytes of length, the two letters, version 0x0002 and port 0x9C40, which is 40000: 4 + 2 +
  // 2 + 2 = 10 bytes used.
  const std::string body = "\x00\x00\x00\x02\x41\x42\x00\x02\x9C\x40"s;
  std::string key;
  std::uint16_t version = 0;
  std::uint16_t udp_port = 0;
  EXPECT_EQ(game::parse_login(body, key, version, udp_port), 10u);
  EXPECT_EQ(key, "AB");
  EXPECT_EQ(version, game::supported_client_version);
  EXPECT_EQ(udp_port, 40000);
}

TEST(Messages, ParsersReturnTheBytesConsumedAndIgnoreExtraBytes) {
  std::uint32_t value = 0;
  // The literal is split before "Alice" because a \x escape takes every hex digit that follows,
  // and A is one.
  EXPECT_EQ(game::parse_u32("\x00\x00\x00\xA3\x00\x00\x00\x05" "Alice"s, value), 4u);
  EXPECT_EQ(value, 163u);

  std::string text;
  EXPECT_EQ(game::parse_string("\x00\x00\x00\x02" "hi" "extra"s, text), 6u);
  EXPECT_EQ(text, "hi");

  std::uint16_t first = 0, second = 0, third = 0;
  std::uint8_t fourth = 0, fifth = 0;
  // Three two-byte fields and two single bytes make 8; the ninth byte, 0xFF, is left alone.
  EXPECT_EQ(game::parse_move("\x01\x02\x03\x04\x05\x06\x07\x08\xFF"s, first, second, third, fourth, fifth), 8u);
  EXPECT_EQ(first, 0x0102);
  EXPECT_EQ(second, 0x0304);
  EXPECT_EQ(third, 0x0506);
  EXPECT_EQ(fourth, 0x07);
  EXPECT_EQ(fifth, 0x08);

  std::uint32_t id = 0, revision = 0;
  EXPECT_EQ(game::parse_user_data_request("\x00\x00\x00\x09\x00\x00\x00\x03\x00"s, id, revision), 8u);
  EXPECT_EQ(id, 9u);
  EXPECT_EQ(revision, 3u);
}

TEST(Messages, MoveRoundTripsThroughTheRelayLayout) {
  const Command relay = game::MoveRelay(77, 1000, 2000, 3000, 4, 5);
  std::uint32_t id = 0;
  // The relay is the sender's id followed by the very layout parse_move reads, so the count
  // returned for the id is where the move begins.
  ASSERT_EQ(game::parse_u32(relay.body(), id), 4u);
  EXPECT_EQ(id, 77u);
  std::uint16_t first = 0, second = 0, third = 0;
  std::uint8_t fourth = 0, fifth = 0;
  EXPECT_EQ(game::parse_move(relay.body().substr(4), first, second, third, fourth, fifth), 8u);
  EXPECT_EQ(std::vector<int>({first, second, third, fourth, fifth}), std::vector<int>({1000, 2000, 3000, 4, 5}));
}

// Short bodies: every field that does not fit reads as 0 / empty, the whole
// body counts as consumed, and the body itself is untouched.
TEST(Messages, ShortBodiesYieldZeroFields) {
  struct Case {
    const char* name;
    std::string body;
    std::string key;
    std::uint16_t version;
    std::uint16_t udp_port;
  };
  // A field is read whole or not at all. With a count of 9 and only "AB" behind it, the key is
  // empty and those two bytes are not taken for a version; half a port, 0x9C, gives 0 and not
  // 0x9C00.
  const std::vector<Case> login_cases = {
      {"empty", "", "", 0, 0},
      {"count only", "\x00\x00\x00\x02"s, "", 0, 0},
      {"count beyond end", "\x00\x00\x00\x09" "AB"s, "", 0, 0},
      {"version only", "\x00\x00\x00\x02" "AB\x00\x02"s, "AB", 2, 0},
      {"half a port", "\x00\x00\x00\x02" "AB\x00\x02\x9C"s, "AB", 2, 0},
  };
  for (const Case& c : login_cases) {
    SCOPED_TRACE(c.name);
    const std::string original = c.body;
    // Stale starting values show that the parser overwrites its outputs even when the body has
    // nothing for them.
    std::string key = "stale";
    std::uint16_t version = 99;
    std::uint16_t udp_port = 99;
    EXPECT_EQ(game::parse_login(c.body, key, version, udp_port), c.body.size());
    EXPECT_EQ(key, c.key);
    EXPECT_EQ(version, c.version);
    EXPECT_EQ(udp_port, c.udp_port);
    EXPECT_EQ(c.body, original);
  }

  std::uint32_t value = 99;
  EXPECT_EQ(game::parse_u32("\x01\x02"s, value), 2u);
  EXPECT_EQ(value, 0u);
  std::string text = "stale";
  // The count promises 5 bytes and 3 are there, so all 4 + 3 = 7 count as used.
  EXPECT_EQ(game::parse_string("\x00\x00\x00\x05" "abc"s, text), 7u);
  EXPECT_EQ(text, "");
  std::uint32_t id = 99, revision = 99;
  EXPECT_EQ(game::parse_user_data_request("\x00\x00\x00\x09\x00"s, id, revision), 5u);
  EXPECT_EQ(id, 9u);
  EXPECT_EQ(revision, 0u);
  std::uint16_t first = 9, second = 9, third = 9;
  std::uint8_t fourth = 9, fifth = 9;
  // The first field takes two of the three bytes; the one left is too short for the second.
  EXPECT_EQ(game::parse_move("\x00\x01\x00"s, first, second, third, fourth, fifth), 3u);
  EXPECT_EQ(std::vector<int>({first, second, third, fourth, fifth}), std::vector<int>({1, 0, 0, 0, 0}));
}

}  // namespace
