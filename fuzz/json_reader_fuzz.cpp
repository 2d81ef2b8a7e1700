// Feeds arbitrary text to the JSON reader behind config.json and chat
// messages. Any outcome but a tree or the reader's own error is a finding;
// a tree must be no deeper than the reader's nesting bound. Seeds: texts made
// with our string escaper and chat encoder, with comments and deep nesting.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/property_tree/json_parser/error.hpp>
#include <boost/property_tree/ptree.hpp>

#include "base/json_reader.hpp"
#include "fuzz/fuzz_support.hpp"
#include "base/json_escape.hpp"
#include "tools/chat_lines.hpp"

namespace {

std::size_t depth(const boost::property_tree::ptree& tree) {
  std::size_t deepest = 0;
  for (const auto& child : tree) {
    const std::size_t below = depth(child.second);
    if (below > deepest) deepest = below;
  }
  return tree.empty() ? 0 : deepest + 1;
}

std::string nested(std::size_t levels, const std::string& inner) {
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += (i % 2 == 0) ? "[" : "{\"k\":";
  text += inner;
  for (std::size_t i = levels; i-- > 0;) text += (i % 2 == 0) ? "]" : "}";
  return text;
}

std::vector<std::string> make_seeds() {
  const std::string odd = "quote\" back\\ nl\n tab\t bell\x07 del\x7f high\xc3\xa9\xff";
  return {
      "{}",
      "[]",
      tools::chat_message_json("hello"),
      tools::chat_message_json(odd, 7),
      "{\"message\":\"" + base::json_escape(odd) + "\",\"private\":[1, 2,3 ,4294967295]}",
      "// settings\n{\"port\": 39390, /* inline */ \"server_name\": \"" + base::json_escape("KAV \"Server\"") +
          "\",\n \"blocking_address_patterns\": [\"10.*\", \"192.168.?.1\"]}",
      "{\"a\":{\"b\":{\"c\":[true,false,null,-1.5e3,\"\\u00e9\\ud83d\\ude00\"]}}}",
      nested(base::max_json_nesting_depth, "0"),
      nested(base::max_json_nesting_depth + 1, "0"),
      nested(20, "\"x\"") + " trailing",
  };
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::write_seeds_if_asked(make_seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const boost::property_tree::ptree tree = base::parse_json_text(text);
    // Nesting counts the document's own object or array as the first level.
    if (depth(tree) > base::max_json_nesting_depth) std::abort();
  } catch (const boost::property_tree::json_parser::json_parser_error&) {
  }
  return 0;
}
