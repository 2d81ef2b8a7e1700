#include "tools/pretty_json.hpp"

#include <sstream>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

namespace tools {

namespace {

constexpr std::size_t indent_blanks = 4;

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void new_line(std::string& out, std::size_t depth) {
  out += '\n';
  out.append(depth * indent_blanks, ' ');
}

// The index of the next character after `i` that is not white space.
std::size_t next_token(const std::string& text, std::size_t i) {
  while (i < text.size() && is_json_space(text[i])) ++i;
  return i;
}

}  // namespace

std::optional<std::string> pretty_json(const std::string& text) {
  try {
    // The property tree would turn every value into a string when written
    // back, so it only checks the text; the layout is done on the text itself.
    std::istringstream in(text);
    boost::property_tree::ptree tree;
    boost::property_tree::read_json(in, tree);
  } catch (const std::exception&) {
    return std::nullopt;
  }

  std::string out;
  std::size_t depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      const std::size_t begin = i;
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      out.append(text, begin, i - begin + 1);
      continue;
    }
    if (is_json_space(c)) continue;
    switch (c) {
      case '{':
      case '[': {
        out += c;
        const std::size_t next = next_token(text, i + 1);
        if (next < text.size() && (text[next] == '}' || text[next] == ']')) {
          out += text[next];
          i = next;
        } else {
          new_line(out, ++depth);
        }
        break;
      }
      case '}':
      case ']':
        new_line(out, --depth);
        out += c;
        break;
      case ',':
        out += c;
        new_line(out, depth);
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  out += '\n';
  return out;
}

}  // namespace tools
