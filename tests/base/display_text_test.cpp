// Text shown to an operator: what a terminal would act on or hide (control
// and format characters) and bytes that are not UTF-8 come out as escapes,
// so that a player's name or an echoed request can't reorder, hide or
// garble what is around it, and a JSON answer stays valid UTF-8.

#include "base/display_text.hpp"

#include <string>

#include <gtest/gtest.h>

#include "base/config.hpp"
#include "base/json_reader.hpp"
#include "tests/support/utf8_check.hpp"

namespace {

using test_support::converts_as_utf8;

struct Case {
  const char* name;
  std::string text;
  std::string escaped;  // json_escape_for_display
};

const Case cases[] = {
    {"plain ASCII", "Alice", "Alice"},
    {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c"},
    {"control bytes", "Al\x1b[31mice\t\n", "Al\\u001b[31mice\\u0009\\u000a"},
    {"DEL", "a\x7f", "a\\u007f"},
    {"C1 control U+009B", "a\xc2\x9b" "2J", "a\\u009b2J"},
    {"right-to-left override U+202E", "Bob\xe2\x80\xae" "nimda", "Bob\\u202enimda"},
    {"every embedding and override", "\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad", "\\u202a\\u202b\\u202c\\u202d"},
    {"isolates U+2066-U+2069", "\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "\\u2066\\u2067\\u2068\\u2069"},
    {"marks U+200E, U+200F, U+061C", "\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c", "\\u200e\\u200f\\u061c"},
    {"zero width U+200B-U+200D", "a\xe2\x80\x8b\xe2\x80\x8c\xe2\x80\x8d" "b", "a\\u200b\\u200c\\u200db"},
    {"word joiner to invisible plus U+2060-U+2064", "\xe2\x81\xa0\xe2\x81\xa4", "\\u2060\\u2064"},
    {"byte-order mark U+FEFF", "\xef\xbb\xbf" "Ann", "\\ufeffAnn"},
    {"soft hyphen U+00AD", "An\xc2\xad" "na", "An\\u00adna"},
    {"tag character U+E0001, a surrogate pair", "\xf3\xa0\x80\x81", "\\udb40\\udc01"},
    {"letters, CJK and an emoji stay", "\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80", "\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80"},
    {"not format: U+2065, U+2070, U+FFFC", "\xe2\x81\xa5\xe2\x81\xb0\xef\xbf\xbc", "\xe2\x81\xa5\xe2\x81\xb0\xef\xbf\xbc"},
    {"invalid bytes 0xFF 0xFE", "a\xff\xfe" "b", "a\\\\xff\\\\xfeb"},
    {"lone continuation byte", "\x80", "\\\\x80"},
    {"overlong '/' in two bytes", "\xc0\xaf", "\\\\xc0\\\\xaf"},
    {"overlong '/' in three bytes", "\xe0\x80\xaf", "\\\\xe0\\\\x80\\\\xaf"},
    {"overlong in four bytes", "\xf0\x80\x80\xaf", "\\\\xf0\\\\x80\\\\x80\\\\xaf"},
    {"surrogate U+D800 in UTF-8", "\xed\xa0\x80", "\\\\xed\\\\xa0\\\\x80"},
    {"surrogate U+DFFF in UTF-8", "\xed\xbf\xbf", "\\\\xed\\\\xbf\\\\xbf"},
    {"above U+10FFFF", "\xf4\x90\x80\x80", "\\\\xf4\\\\x90\\\\x80\\\\x80"},
    {"cut sequence at the end", "ab\xe2\x80", "ab\\\\xe2\\\\x80"},
    {"cut sequence before ASCII", "\xe2\x80" "A", "\\\\xe2\\\\x80A"},
    {"largest code point stays", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
};

TEST(DisplayText, JsonStringsShowWhatATerminalWouldHideAndStayUtf8) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string escaped = base::json_escape_for_display(c.text);
    EXPECT_EQ(escaped, c.escaped);
    EXPECT_TRUE(converts_as_utf8(escaped));
    // A JSON reader gets well-formed text back exactly.
    const std::string read =
        base::parse_json_text("[\"" + escaped + "\"]").front().second.get_value<std::string>();
    if (converts_as_utf8(c.text) && c.text.find("\xf4\x90") == std::string::npos) {
      EXPECT_EQ(read, c.text);
    }
  }
}

TEST(DisplayText, JsonTextsFromElsewhereKeepTheirQuotesAndLoseTheirRawBytes) {
  struct TextCase {
    const char* name;
    std::string json;
    std::string shown;
  };
  const TextCase texts[] = {
      {"escaped already", R"({"ok":false,"error":"no ban \u202e"})", R"({"ok":false,"error":"no ban \u202e"})"},
      {"raw override", "{\"name\":\"Bob\xe2\x80\xae\"}", R"({"name":"Bob\u202e"})"},
      {"raw bytes", "{\"error\":\"unknown command: \xff\xfe\"}", R"({"error":"unknown command: \\xff\\xfe"})"},
      {"raw escape byte", "{\"name\":\"\x1b[2J\"}", R"({"name":"\u001b[2J"})"},
  };
  for (const auto& c : texts) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base::json_text_for_display(c.json), c.shown);
    EXPECT_NO_THROW(base::parse_json_text(base::json_text_for_display(c.json)));
  }
}

TEST(DisplayText, QuotedValuesAreCutAtACharacterAndEscapedTheSameWay) {
  struct QuotedCase {
    const char* name;
    std::string text;
    std::string shown;
  };
  const QuotedCase quoted[] = {
      {"override", "Lobby\xe2\x80\xae", "\"Lobby\\u202e\""},
      {"invalid byte", "\xff", "\"\\\\xff\""},
      {"a two-byte letter across the cut", std::string(79, 'a') + "\xc3\xa9" "b", "\"" + std::string(79, 'a') + "...\""},
      {"a two-byte letter that ends at the cut", std::string(78, 'a') + "\xc3\xa9" "b",
       "\"" + std::string(78, 'a') + "\xc3\xa9...\""},
      {"exactly the shown bytes", std::string(80, 'a'), "\"" + std::string(80, 'a') + "\""},
  };
  for (const auto& c : quoted) {
    SCOPED_TRACE(c.name);
    const std::string shown = base::quoted_for_display(c.text);
    EXPECT_EQ(shown, c.shown);
    EXPECT_TRUE(converts_as_utf8(shown));
  }
}

}  // namespace
