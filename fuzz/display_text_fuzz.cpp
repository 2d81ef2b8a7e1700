// Feeds arbitrary bytes to the escapes of what the operator's terminal shows
// (a player's name, an echoed request). A finding: an escaped text that is
// not UTF-8, holds a control or format character raw, or that a JSON reader
// does not read back as the input where the input was well-formed. Seeds:
// names with bidirectional controls, zero-width characters and stray bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/property_tree/json_parser/error.hpp>
#include <boost/property_tree/ptree.hpp>

#include "base/display_text.hpp"
#include "base/json_reader.hpp"
#include "fuzz/fuzz_support.hpp"
#include "tests/support/utf8_check.hpp"
#include "tools/chat_lines.hpp"

namespace {

std::vector<std::string> make_seeds() {
  return {
      "Alice",
      "Bob\xe2\x80\xae" "nimda",
      "A\xe2\x80\x8b\xe2\x81\xa0\xef\xbb\xbf\xc2\xad",
      "\xf3\xa0\x80\x81\xe2\x81\xa6x\xe2\x81\xa9",
      "Al\xff\xfe\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80",
      "\x1b[2J\xc2\x9b" "31m\t\"\\",
      "L\xc3\xa9on \xe6\x97\xa5\xf0\x9f\x98\x80\xe2\x80",
  };
}

// Whether `text` holds a control character other than tab, or a format character, raw.
bool holds_raw_invisibles(const std::string& text, bool tab_allowed) {
  for (std::size_t i = 0; i < text.size();) {
    const auto character = base::read_utf8_character(text, i);
    if (!character.valid) return true;
    const bool control = base::is_control_character(character.code_point) && !(tab_allowed && character.code_point == '\t');
    if (control || base::is_format_character(character.code_point)) return true;
    i += character.bytes;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::write_seeds_if_asked(make_seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string escaped = base::json_escape_for_display(text);
  if (!test_support::converts_as_utf8(escaped) || holds_raw_invisibles(escaped, false)) std::abort();
  std::string read;
  try {
    read = base::parse_json_text("[\"" + escaped + "\"]").front().second.data();
  } catch (const boost::property_tree::json_parser::json_parser_error&) {
    std::abort();
  }
  bool well_formed = true;
  for (std::size_t i = 0; i < text.size(); i += base::read_utf8_character(text, i).bytes) {
    if (!base::read_utf8_character(text, i).valid) well_formed = false;
  }
  if (well_formed && read != text) std::abort();
  const std::string shown = tools::printable(text);
  if (!test_support::converts_as_utf8(shown) || holds_raw_invisibles(shown, true)) std::abort();
  if (holds_raw_invisibles(base::json_text_for_display(text), false)) std::abort();
  return 0;
}
