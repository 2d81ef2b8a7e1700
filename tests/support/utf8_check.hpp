#pragma once

#include <string>

namespace test_support {

/// Whether glibc's converter reads `text` as UTF-8 (iconv from UTF-8 to
/// UTF-8): a judge of the server's output that is not its own code.
bool converts_as_utf8(const std::string& text);

}  // namespace test_support
