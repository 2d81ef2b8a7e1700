#pragma once

#include <string>
#include <string_view>

namespace base {

/// The contents of a JSON string for `text`: quotation mark, backslash and
/// control characters escaped, every other byte (UTF-8 included) as it is.
std::string json_escape(std::string_view text);

}  // namespace base
