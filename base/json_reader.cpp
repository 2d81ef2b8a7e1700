#include "base/json_reader.hpp"

#include <utility>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/json_parser/detail/parser.hpp>
#include <boost/property_tree/json_parser/detail/standard_callbacks.hpp>

namespace base {

namespace {

namespace pt = boost::property_tree;

// Throws the reader's own error, so that what() reads "SOURCE(LINE): MESSAGE",
// or "SOURCE: MESSAGE" for line 0; an empty source is "<unspecified file>".
[[noreturn]] void throw_reader_error(const std::string& message, const std::string& source, unsigned long line) {
  throw pt::json_parser_error(message, source, line);
}

std::string format_depth_message() {
  return "nesting deeper than " + std::to_string(max_json_nesting_depth) + " levels";
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Blanks out // and /* */ comments outside strings, keeping every line feed so that
// the reader's line numbers stay those of the original text. An unterminated
// block comment is left as it is for the reader to reject.
std::string blank_comments(std::string text) {
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      for (; i < text.size() && text[i] != '\n'; ++i) text[i] = ' ';
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      const std::size_t end = text.find("*/", i + 2);
      if (end == std::string::npos) return text;
      for (std::size_t j = i; j < end + 2; ++j) {
        if (text[j] != '\n') text[j] = ' ';
      }
      i = end + 1;
    }
  }
  return text;
}

// The document must be an object or an array: an empty text, a bare scalar or a
// byte-order mark is refused as such, on the line where the document should begin.
void check_document_start(const std::string& text, const std::string& source) {
  unsigned long line = 1;
  std::size_t i = 0;
  for (; i < text.size() && is_json_space(text[i]); ++i) {
    if (text[i] == '\n') ++line;
  }
  if (i == text.size() || (text[i] != '{' && text[i] != '[')) throw_reader_error("expected object or array", source, line);
}

// Nesting deeper than max_json_nesting_depth is refused before the recursive
// reader runs, on the line of the bracket that goes one level too deep.
// Comments are blanked already; brackets inside strings don't count.
void check_nesting_depth(const std::string& text, const std::string& source) {
  unsigned long line = 1;
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n') ++line;
    if (in_string) {
      if (c == '\\') {
        if (i + 1 < text.size() && text[i + 1] == '\n') ++line;
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > max_json_nesting_depth) {
        throw_reader_error(format_depth_message(), source, line);
      }
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
}

// The reader's own UTF-8 encoding, except that a string's bytes are taken one
// by one and kept unchanged, whatever their value: bytes of 0x80 and above
// whatever character set they belong to, and control bytes (a tab, a line
// feed, a zero) as clients send them. Outside strings the reader's own rules
// stand. Lines written from such texts escape the control bytes.
struct any_bytes_encoding : pt::json_parser::detail::utf8_utf8_encoding {
  // The reader counts the line feeds it steps over between tokens only; the
  // ones inside strings are counted here, so that an error names its true line.
  mutable unsigned long string_line_feeds = 0;

  template <typename Iterator, typename Sentinel, typename EncodingErrorFn>
  void skip_codepoint(Iterator& cur, Sentinel end, EncodingErrorFn error_fn) const {
    transcode_codepoint(cur, end, [](char) {}, error_fn);
  }

  template <typename Iterator, typename Sentinel, typename TranscodedFn, typename EncodingErrorFn>
  void transcode_codepoint(Iterator& cur, Sentinel, TranscodedFn transcoded_fn, EncodingErrorFn) const {
    const char c = *cur;
    ++cur;
    if (c == '\n') ++string_line_feeds;
    transcoded_fn(c);
  }
};

// The reader's messages as this server has always logged them. The property-tree
// reader of Boost 1.74 words some of them differently; operators and their scripts
// know the older wording, so it is kept, and anything else is a "syntax error".
std::string classic_reader_message(const std::string& message) {
  static const std::pair<const char*, const char*> renamed[] = {
      {"expected object or array", "expected object or array"},
      {"expected value", "expected value"},
      {"expected ':'", "expected ':'"},
      {"expected key string", "expected object name"},
      {"expected ']' or ','", "expected ',' or ']'"},
      {"expected '}' or ','", "expected ',' or '}'"},
      {"garbage after data", "expected end of input"},
      {"read error", "read error"},
  };
  for (const auto& [modern, classic] : renamed) {
    if (message == modern) return classic;
  }
  return "syntax error";
}

}  // namespace

pt::ptree parse_json_text(const std::string& text) { return parse_json_text(text, std::string()); }

// Parses a whole JSON text, comments allowed; throws the reader's error.
pt::ptree parse_json_text(const std::string& text, const std::string& source_name) {
  const std::string cleaned = blank_comments(text);
  check_document_start(cleaned, source_name);
  check_nesting_depth(cleaned, source_name);
  pt::json_parser::detail::standard_callbacks<pt::ptree> callbacks;
  any_bytes_encoding encoding;
  try {
    pt::json_parser::detail::read_json_internal(cleaned.begin(), cleaned.end(), encoding, callbacks, "");
  } catch (const pt::json_parser_error& e) {
    throw_reader_error(classic_reader_message(e.message()), source_name, e.line() + encoding.string_line_feeds);
  }
  pt::ptree tree;
  tree.swap(callbacks.output());
  return tree;
}

}  // namespace base
