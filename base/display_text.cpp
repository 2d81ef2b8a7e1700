#include "base/display_text.hpp"

#include <algorithm>
#include <iterator>

namespace base {

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

// The code points of general category Cf, as ranges of first and last (Unicode 15).
struct CodePointRange {
  char32_t first;
  char32_t last;
};
constexpr CodePointRange format_characters[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
    {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

void append_hex4(std::string& out, unsigned value) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += hex_digits[(value >> shift) & 0xF];
}

}  // namespace

Utf8Character read_utf8_character(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  Utf8Character invalid{lead, 1, false};
  if (lead < 0x80) return {lead, 1, true};
  std::size_t length = 0;
  char32_t code_point = 0;
  // The smallest second byte each lead allows and the largest, which is how
  // overlong forms, surrogates and values above U+10FFFF are refused.
  unsigned char second_min = 0x80;
  unsigned char second_max = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code_point = lead & 0x0F;
    if (lead == 0xE0) second_min = 0xA0;
    if (lead == 0xED) second_max = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code_point = lead & 0x07;
    if (lead == 0xF0) second_min = 0x90;
    if (lead == 0xF4) second_max = 0x8F;
  } else {
    return invalid;
  }
  if (text.size() - at < length) return invalid;
  if (byte(at + 1) < second_min || byte(at + 1) > second_max) return invalid;
  for (std::size_t i = 1; i < length; ++i) {
    if (!is_continuation(byte(at + i))) return invalid;
    code_point = (code_point << 6) | (byte(at + i) & 0x3F);
  }
  return {code_point, length, true};
}

bool is_control_character(char32_t code_point) {
  return code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F);
}

bool is_format_character(char32_t code_point) {
  const auto after = std::upper_bound(std::begin(format_characters), std::end(format_characters), code_point,
                                      [](char32_t value, const CodePointRange& range) { return value < range.first; });
  return after != std::begin(format_characters) && code_point <= std::prev(after)->last;
}

std::string json_code_point_escape(char32_t code_point) {
  std::string out;
  if (code_point > 0xFFFF) {
    const char32_t offset = code_point - 0x10000;
    append_hex4(out, 0xD800 + (offset >> 10));
    append_hex4(out, 0xDC00 + (offset & 0x3FF));
  } else {
    append_hex4(out, code_point);
  }
  return out;
}

namespace {

// Escapes what a terminal would act on or hide, and each byte that is not
// UTF-8; with `quote`, also the quotation mark and the backslash, as the
// contents of a JSON string need.
std::string escaped_for_display(std::string_view text, bool quote) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Character character = read_utf8_character(text, i);
    if (!character.valid) {
      out += '\\';
      out += byte_escape(static_cast<unsigned char>(text[i]));
    } else if (quote && (character.code_point == '"' || character.code_point == '\\')) {
      out += '\\';
      out += text[i];
    } else if (is_control_character(character.code_point) || is_format_character(character.code_point)) {
      out += json_code_point_escape(character.code_point);
    } else {
      out.append(text, i, character.bytes);
    }
    i += character.bytes;
  }
  return out;
}

}  // namespace

std::string byte_escape(unsigned char byte) {
  std::string out = "\\x";
  out += hex_digits[byte >> 4];
  out += hex_digits[byte & 0xF];
  return out;
}

std::string json_escape_for_display(std::string_view text) { return escaped_for_display(text, true); }

std::string json_text_for_display(std::string_view json) { return escaped_for_display(json, false); }

std::string quoted_for_display(const std::string& text) {
  // Cut at a character's start, so that a long name in UTF-8 is not shown
  // with half a character at its end.
  std::size_t shown_bytes = 0;
  while (shown_bytes < text.size()) {
    const std::size_t next = shown_bytes + read_utf8_character(text, shown_bytes).bytes;
    if (next > max_shown_value_bytes) break;
    shown_bytes = next;
  }
  std::string shown = "\"" + json_escape_for_display(std::string_view(text).substr(0, shown_bytes));
  if (text.size() > shown_bytes) shown += "...";
  shown += '"';
  return shown;
}

}  // namespace base
