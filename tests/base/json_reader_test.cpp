/*
 * Checks how base::parse_json_text bounds nesting and treats raw bytes, by comparing the tree it
 * returns or the exact text of the error it throws. The cases sit in tables; error_text turns a
 * parse into a string, so success and failure go through one comparison. Up to 64 brackets may be
 * open at once, arrays and objects counted together. Bytes inside strings must come back
 * unchanged, while stray ones between tokens must still fail.
 */
#include "base/json_reader.hpp"

#include <functional>
#include <string>

#include <boost/property_tree/json_parser.hpp>
#include <gtest/gtest.h>

namespace {

// Only the parser's own error type becomes text; an exception of another type passes through and
// fails the calling test.
std::string error_text(const std::function<void()>& action) {
  try {
    action();
  } catch (const boost::property_tree::json_parser_error& e) {
    return e.what();
  }
  return "(no error)";
}

// `depth` levels of `open` around `inner`, each closed by `close`.
std::string nested(std::size_t depth, const std::string& open, const std::string& close,
                   const std::string& inner = "") {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += open;
  text += inner;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(JsonReaderNesting, DeeperThanTheBoundIsRefusedBeforeReading) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: the text reads
  };
  const Case cases[] = {
      {"arrays at the bound", nested(64, "[", "]"), ""},
      {"objects at the bound", nested(64, "{\"a\":", "}", "1"), ""},
      {"arrays one level deeper", nested(65, "[", "]"), "<unspecified file>(1): nesting deeper than 64 levels"},
      {"objects one level deeper", nested(65, "{\"a\":", "}", "1"), "<unspecified file>(1): nesting deeper than 64 levels"},
      {"65534 brackets, never closed", std::string(65534, '['), "<unspecified file>(1): nesting deeper than 64 levels"},
      {"the line of the bracket too deep", "{\n\"a\":\n" + nested(64, "[", "]") + "}",
       "<unspecified file>(3): nesting deeper than 64 levels"},
      {"brackets in strings do not count", "[\"" + std::string(100, '[') + "\", \"\\\"" + std::string(100, '{') + "\"]",
       ""},
      {"brackets in comments do not count", "[ /* " + std::string(100, '[') + " */ 1 // " + std::string(100, '{') +
                                                "\n]",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_text([&] { base::parse_json_text(c.text); }), c.error.empty() ? "(no error)" : c.error);
  }
}

TEST(JsonReaderNesting, ManySiblingsAreNoDepth) {
  // The text opens 4001 brackets but has at most three open at once. A count that didn't go down
  // on closing would pass 64 here.
  std::string siblings = "[";
  for (int i = 0; i < 2000; ++i) siblings += i ? ",[[]]" : "[[]]";
  siblings += "]";
  EXPECT_EQ(error_text([&] { base::parse_json_text(siblings); }), "(no error)");
}

TEST(JsonReaderBytes, StringsKeepBytesOfAnyCharacterSet) {
  struct Case {
    const char* name;
    std::string value;  // the bytes between the quotes
  };
  // The last value needs its length, 17, because its leading zero byte would otherwise end the
  // literal.
  const Case cases[] = {
      {"UTF-8", "caf\xC3\xA9 \xE3\x81\x82"},
      {"Latin-1", "caf\xE9 na\xEFve"},
      {"Shift-JIS", "\x82\xB1\x82\xF1\x82\xC9\x82\xBF\x82\xCD"},
      {"lone continuation byte", "\x80"},
      {"bytes never in UTF-8", "\xC0\xC1\xF5\xFF"},
      {"cut-off UTF-8 sequence", "\xE3\x81"},
      {"tab", "a\tb"},
      {"line feed and carriage return", "a\r\nb"},
      {"every control byte", std::string("\0\x01\x02\x03\x04\x05\x06\x07\x08\x0B\x0C\x0E\x0F\x10\x1B\x1F\x7F", 17)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto tree = base::parse_json_text("{\"text\": \"" + c.value + "\", \"then\": 1}");
    EXPECT_EQ(tree.get<std::string>("text"), c.value);
    // Reading the next member shows that parsing went on at the right place after the string. The
    // tree stores numbers as text, hence "1".
    EXPECT_EQ(tree.get<std::string>("then"), "1");
  }
  // Member names keep their bytes too.
  const auto tree = base::parse_json_text("{\"n\xE9\": \"x\"}");
  EXPECT_EQ(tree.get<std::string>("n\xE9"), "x");
}

TEST(JsonReaderBytes, BytesOutsideStringsStayErrors) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"high byte as a value", "{\"text\": \xE9}", "<unspecified file>(1): expected value"},
      {"zero byte between tokens", std::string("{\"text\":\0\"a\"}", 13), "<unspecified file>(1): expected value"},
      {"bell between tokens", "{\"text\": \"a\",\x07 \"b\": 1}", "<unspecified file>(1): expected object name"},
      {"control byte in a member name's place", "{\x01: 1}", "<unspecified file>(1): expected object name"},
      {"unterminated string ending in a control byte", "{\"text\": \"a\x01", "<unspecified file>(1): syntax error"},
      {"bad escape", "{\"text\": \"\\q\"}", "<unspecified file>(1): syntax error"},
      {"line feeds in strings count toward the line", "{\"a\": \"x\ny\",\n\"b\": \"\n\n\", \"c\" 1}",
       "<unspecified file>(5): expected ':'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_text([&] { base::parse_json_text(c.text); }), c.error);
  }
}

}  // namespace
