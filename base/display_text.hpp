#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

/// One character read from UTF-8 text: its code point and the bytes it took;
/// or, where the bytes there are not well-formed UTF-8 (a stray continuation
/// byte, a cut sequence, an overlong form, a surrogate, a value above
/// U+10FFFF, a byte 0xF5 to 0xFF), that one byte alone, marked not valid.
struct Utf8Character {
  char32_t code_point = 0;
  std::size_t bytes = 1;
  bool valid = false;
};

/// The character that starts at byte `at` of `text` (`at` < text.size()).
Utf8Character read_utf8_character(std::string_view text, std::size_t at);

/// Whether `code_point` is a control character (C0, DEL or C1): a terminal
/// acts on it instead of showing it.
bool is_control_character(char32_t code_point);

/// Whether `code_point` is an invisible format character (Unicode general
/// category Cf, as of Unicode 15): the bidirectional controls, which reorder
/// what a terminal shows around them, the zero-width characters, the soft
/// hyphen, the byte-order mark, the tag characters.
bool is_format_character(char32_t code_point);

/// `code_point` as JSON writes it escaped: "\u202e", "\u001b", and a pair of
/// surrogates ("\udb40\udc01") above U+FFFF.
std::string json_code_point_escape(char32_t code_point);

/// `byte` as the text "\xff": how a byte that is not UTF-8 is shown.
std::string byte_escape(unsigned char byte);

/// The contents of a JSON string for `text` that a terminal shows as it is
/// and that is valid UTF-8 whatever `text` holds: quotation mark and
/// backslash escaped; control and format characters as "\uXXXX"; each byte
/// that is not well-formed UTF-8 as the text "\xNN" (in JSON "\\xNN"); every
/// other character as it is. For well-formed text a JSON reader gets `text`
/// back exactly.
std::string json_escape_for_display(std::string_view text);

/// A JSON text made the same way safe for a terminal, for a text from
/// elsewhere that is printed as it came: control and format characters as
/// "\uXXXX" and bytes that are not UTF-8 as "\\xNN", everything else (quotes
/// and backslashes included) as it is. Within a string this keeps what a JSON
/// reader gets; such characters outside a string make no valid JSON anyway.
std::string json_text_for_display(std::string_view json);

/// `text` as a JSON string literal, escaped as json_escape_for_display does
/// (control and format characters as "\uXXXX", bytes
/// that are not UTF-8 as "\\xNN"), cut at the last character that ends
/// within `max_shown_value_bytes` with "..." so that a huge value can't make a
/// huge line.
std::string quoted_for_display(const std::string& text);

/// How much of one value a problem line or a setting line shows.
constexpr std::size_t max_shown_value_bytes = 80;

}  // namespace base
