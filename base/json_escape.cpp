#include "base/json_escape.hpp"

namespace base {

// JSON string escaping; text without quotation marks, backslashes or control
// characters comes out byte for byte.
std::string json_escape(std::string_view text) {
  static const char hex_digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out += hex_digits[byte >> 4];
          out += hex_digits[byte & 0x0F];
        } else {
          out += c;
        }
    }
  }
  return out;
}

}  // namespace base
