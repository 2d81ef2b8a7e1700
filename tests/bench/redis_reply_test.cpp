/*
 * Exercises the reader and writer of the Redis wire format on byte strings, without a connection.
 * read_resp_reply has three outcomes that a caller must keep apart: a reply with its size, nothing
 * yet because bytes are still to come, or nothing with broken set because more bytes would not
 * help. The commands test covers the opposite direction.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bench/suite/redis_connection.hpp"

namespace {

using bench::read_resp_reply;

// The bulk length comes from the payload's size in bytes, so a payload may hold CR LF itself
// without ending early.
std::string message_push(const std::string& payload) {
  return "*3\r\n$7\r\nmessage\r\n$4\r\nroom\r\n$" + std::to_string(payload.size()) + "\r\n" + payload + "\r\n";
}

TEST(RespReply, WholeRepliesAreReadToTheirEnd) {
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t size;
    // Empty for replies that carry no message, which differs from a message whose payload is the
    // empty string.
    std::optional<std::string> message;
    bool subscribed;
  };
  const std::string payload = "{\"text\":\"0000000001 abc\"}";
  // Sizes count the length lines and each CR LF: the subscribe confirmation is 4 + 4 + 11 + 4 + 6
  // + 4 = 33. In the last case only 4 of the 8 bytes belong to the reply, leaving the next one
  // unread.
  const std::vector<Case> cases = {
      {"publish answer", ":100\r\n", 6, std::nullopt, false},
      {"simple string", "+OK\r\n", 5, std::nullopt, false},
      {"error", "-ERR unknown\r\n", 14, std::nullopt, false},
      {"null bulk", "$-1\r\n", 5, std::nullopt, false},
      {"subscribe confirmation", "*3\r\n$9\r\nsubscribe\r\n$4\r\nroom\r\n:1\r\n", 33, std::nullopt, true},
      {"message push", message_push(payload), message_push(payload).size(), payload, false},
      {"payload holding CR LF", message_push("a\r\nb"), message_push("a\r\nb").size(), std::string("a\r\nb"), false},
      {"empty payload", message_push(""), message_push("").size(), std::string(), false},
      {"other push of three", "*3\r\n$11\r\nunsubscribe\r\n$4\r\nroom\r\n:0\r\n", 36, std::nullopt, false},
      {"followed by the next reply", ":1\r\n:2\r\n", 4, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool broken = false;
    const auto reply = read_resp_reply(c.bytes, broken);
    ASSERT_TRUE(reply.has_value());
    EXPECT_FALSE(broken);
    EXPECT_EQ(reply->size, c.size);
    EXPECT_EQ(reply->subscribed, c.subscribed);
    ASSERT_EQ(reply->message.has_value(), c.message.has_value());
    if (c.message) {
      EXPECT_EQ(std::string(*reply->message), *c.message);
    }
  }
}

TEST(RespReply, EveryCutOfAReplyWaitsForMore) {
  const std::string whole = message_push(std::string(120, 'x')) + ":5\r\n";
  const std::size_t first = message_push(std::string(120, 'x')).size();
  // Starts with no bytes at all and also cuts inside "$120", where the digits read so far must not
  // pass for the full length.
  for (std::size_t cut = 0; cut < first; ++cut) {
    SCOPED_TRACE(cut);
    bool broken = false;
    EXPECT_FALSE(read_resp_reply(whole.substr(0, cut), broken).has_value());
    EXPECT_FALSE(broken);
  }
  bool broken = false;
  const auto reply = read_resp_reply(whole.substr(0, first), broken);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->size, first);
}

TEST(RespReply, BytesThatAreNotRespAreBroken) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The last case is well formed but wraps an integer in six arrays, more than the reader follows.
  const std::vector<Case> cases = {
      {"unknown type byte", "?what\r\n"},
      {"bulk length not a number", "$abc\r\nxyz\r\n"},
      {"array count not a number", "*x\r\n"},
      {"nesting too deep", "*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n:1\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool broken = false;
    EXPECT_FALSE(read_resp_reply(c.bytes, broken).has_value());
    EXPECT_TRUE(broken);
  }
}

TEST(RespReply, CommandsAreArraysOfBulkStrings) {
  EXPECT_EQ(bench::resp_command({"PUBLISH", "room", "a b"}), "*3\r\n$7\r\nPUBLISH\r\n$4\r\nroom\r\n$3\r\na b\r\n");
  // An empty argument still takes its place as a zero-length bulk string, keeping the array count
  // of 2 true.
  EXPECT_EQ(bench::resp_command({"SUBSCRIBE", ""}), "*2\r\n$9\r\nSUBSCRIBE\r\n$0\r\n\r\n");
}

}  // namespace
