#include "tools/chat_lines.hpp"

#include <sstream>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

namespace {

boost::property_tree::ptree read(const std::string& json) {
  std::istringstream in(json);
  boost::property_tree::ptree tree;
  boost::property_tree::read_json(in, tree);
  return tree;
}

TEST(ChatMessageJson, EscapesAndReadsBackAsSent) {
  const std::string texts[] = {
      "hello",
      "say \"hi\"",
      "back\\slash",
      "line\nbreak\ttab\r",
      std::string("nul\0byte", 8),
      "\x01\x1f\x7f",
      "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac",
      "}{\",\"private\":[1]",
      "",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    const auto json = tools::chat_message_json(text);
    const auto tree = read(json);
    EXPECT_EQ(tree.get<std::string>("text"), text);
    EXPECT_FALSE(tree.get_child_optional("private")) << json;
  }
}

TEST(ChatMessageJson, Shapes) {
  EXPECT_EQ(tools::chat_message_json("hi"), "{\"text\":\"hi\"}");
  EXPECT_EQ(tools::chat_message_json("hi", 42u), "{\"text\":\"hi\",\"private\":[42]}");
  // The server reads each child of "private" as a user id.
  const auto tree = read(tools::chat_message_json("x", 4294967295u));
  ASSERT_EQ(tree.get_child("private").size(), 1u);
  EXPECT_EQ(tree.get_child("private").begin()->second.data(), "4294967295");
  EXPECT_EQ(tools::json_string(std::string(1, '\x01')), "\"\\u0001\"");
}

TEST(ParseChatInput, Lines) {
  using Kind = tools::ChatInput::Kind;
  struct Case {
    const char* line;
    Kind kind;
    const char* text;
    std::uint32_t recipient;
    const char* recipient_name = "";
  };
  const Case cases[] = {
      {"", Kind::nothing, "", 0},
      {"   ", Kind::nothing, "", 0},
      {"hello there", Kind::say, "hello there", 0},
      {"hello\r", Kind::say, "hello", 0},
      {" /quit", Kind::say, " /quit", 0},
      {"/quit", Kind::quit, "", 0},
      {"/name Bob Smith", Kind::rename, "Bob Smith", 0},
      {"/name", Kind::invalid, "", 0},
      {"/name 12345678901234567890123456789012", Kind::rename, "12345678901234567890123456789012", 0},
      {"/name 123456789012345678901234567890123", Kind::invalid, "", 0},
      {"/to 7 psst, over here", Kind::say_private, "psst, over here", 7},
      {"/to 7", Kind::invalid, "", 0},
      {"/to #7 psst", Kind::say_private, "psst", 7},
      {"/to seven hi there", Kind::say_private, "hi there", 0, "seven"},
      {"/to Bob", Kind::invalid, "", 0},
      {"/to #x hi", Kind::say_private, "hi", 0, "#x"},
      {"/to # hi", Kind::say_private, "hi", 0, "#"},
      {"/to 4294967296 hi", Kind::invalid, "", 0},
      {"/to #4294967296 hi", Kind::invalid, "", 0},
      {"/who", Kind::who, "", 0},
      {"/who\r", Kind::who, "", 0},
      {"/who is there", Kind::invalid, "", 0},
      {"/help", Kind::help, "", 0},
      {"/shout hi", Kind::invalid, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto input = tools::parse_chat_input(c.line);
    EXPECT_EQ(input.kind, c.kind);
    if (c.kind != Kind::invalid) {
      EXPECT_EQ(input.text, c.text);
    }
    EXPECT_EQ(input.recipient, c.recipient);
    EXPECT_EQ(input.recipient_name, c.recipient_name);
  }
}

TEST(ParseChatInput, TooLongANameSaysWhy) {
  const auto input = tools::parse_chat_input("/name " + std::string(40, 'x'));
  EXPECT_EQ(input.kind, tools::ChatInput::Kind::invalid);
  EXPECT_EQ(input.text, "a name has at most 32 bytes, this one has 40; the name stays as it is");
}

TEST(RelaySender, ReadsTheEnvelopesId) {
  struct Case {
    const char* envelope;
    std::optional<std::uint32_t> expected;
  };
  const Case cases[] = {
      {"{\"id\":\"42\",\"time\":\"t\"}", 42},
      {"{\"id\":\"4294967295\"}", 4294967295u},
      {"{\"id\":\"4294967296\"}", std::nullopt},
      {"{\"id\":\"-1\"}", std::nullopt},
      {"{\"time\":\"t\"}", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.envelope);
    EXPECT_EQ(tools::relay_sender(c.envelope), c.expected);
  }
}

TEST(PrivateEcho, TimeAndLine) {
  // 2013-05-01T12:34:56 UTC
  const auto at = std::chrono::system_clock::from_time_t(1367411696);
  EXPECT_EQ(tools::utc_time_text(at), "2013-05-01T12:34:56");
  EXPECT_EQ(tools::format_private_echo("2013-05-01T12:34:56", "Bob (#2)", "Alice (#1)", "psst\x1b"),
            "[2013-05-01T12:34:56] Bob (#2) to Alice (#1) (private): psst?");
}

TEST(FormatRelay, ReadableLines) {
  const auto name_of = [](std::uint32_t id) { return id == 42 ? std::string("Alice (#42)") : "#" + std::to_string(id); };
  const std::string envelope = "{\"id\":\"42\",\"time\":\"2013-05-01T12:34:56\"}";
  struct Case {
    const char* name;
    std::string envelope;
    std::string message;
    std::string expected;
  };
  const Case cases[] = {
      {"room", envelope, "{\"text\":\"hi all\"}", "[2013-05-01T12:34:56] Alice (#42): hi all"},
      {"private", envelope, "{\"text\":\"psst\",\"private\":[7]}", "[2013-05-01T12:34:56] Alice (#42) (private): psst"},
      {"unknown sender", "{\"id\":\"9\",\"time\":\"t\"}", "{\"text\":\"x\"}", "[t] #9: x"},
      {"no text member", envelope, "{\"emote\":\"waves\"}", "[2013-05-01T12:34:56] Alice (#42): {\"emote\":\"waves\"}"},
      {"not json", envelope, "plain words", "[2013-05-01T12:34:56] Alice (#42): plain words"},
      {"broken envelope", "{", "{\"text\":\"x\"}", "[?] someone: x"},
      {"terminal escapes", envelope, "{\"text\":\"\\u001b[2Jgone\\nline\"}", "[2013-05-01T12:34:56] Alice (#42): ?[2Jgone?line"},
      {"right-to-left override", envelope, "{\"text\":\"gg \\u202eylno\"}", "[2013-05-01T12:34:56] Alice (#42): gg \\u202eylno"},
      {"bytes that are not UTF-8", envelope, "plain \xff\xfe", "[2013-05-01T12:34:56] Alice (#42): plain \\xff\\xfe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tools::format_relay(c.envelope, c.message, name_of), c.expected);
  }
}

}  // namespace
