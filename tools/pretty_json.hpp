#pragma once

#include <optional>
#include <string>

namespace tools {

/// `text` laid out one member per line, indented by four blanks, every value
/// kept exactly as written (numbers stay numbers); nothing when `text` is not
/// valid JSON.
std::optional<std::string> pretty_json(const std::string& text);

}  // namespace tools
