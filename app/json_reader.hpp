#pragma once

#include <string>

#include <boost/property_tree/ptree.hpp>

namespace app {

/// Reads a JSON text the way this server always has, for config.json and for
/// chat messages alike: `//` and `/* */` comments allowed between tokens; the
/// document must be an object or an array (an empty text, a bare scalar or a
/// byte-order mark is "expected object or array"). Throws
/// boost::property_tree::json_parser_error whose what() is
/// "<unspecified file>(LINE): MESSAGE", MESSAGE one of "expected object or
/// array", "expected value", "expected ':'", "expected object name",
/// "expected ',' or ']'", "expected ',' or '}'", "expected end of input",
/// "syntax error".
boost::property_tree::ptree parse_json_text(const std::string& text);

}  // namespace app
