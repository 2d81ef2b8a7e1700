#pragma once

#include <cstddef>
#include <string>

#include <boost/property_tree/ptree.hpp>

namespace base {

/// Deepest nesting of objects and arrays that a JSON text may have: the
/// reader recurses once per level, so a deeper text is refused before it runs.
constexpr std::size_t max_json_nesting_depth = 64;

/// Reads a JSON text the way this server always has, for config.json and for
/// chat messages alike: `//` and `/* */` comments allowed between tokens; the
/// document must be an object or an array (an empty text, a bare scalar or a
/// byte-order mark is "expected object or array"). Throws
/// boost::property_tree::json_parser_error whose what() is
/// "<unspecified file>(LINE): MESSAGE", MESSAGE one of "expected object or
/// array", "expected value", "expected ':'", "expected object name",
/// "expected ',' or ']'", "expected ',' or '}'", "expected end of input",
/// "syntax error", or "nesting deeper than 64 levels" for a text nested
/// deeper than max_json_nesting_depth. A string keeps its bytes unchanged,
/// whatever their value: bytes of 0x80 and above need not be UTF-8, and
/// control bytes (below 0x20) are kept as they came.
boost::property_tree::ptree parse_json_text(const std::string& text);

/// The same, with `source_name` (a file's path) in place of "<unspecified
/// file>" in every error, so that what() reads "SOURCE(LINE): MESSAGE".
boost::property_tree::ptree parse_json_text(const std::string& text, const std::string& source_name);

}  // namespace base
