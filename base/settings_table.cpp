#include "base/settings_table.hpp"

#include "base/display_text.hpp"

namespace base {

namespace {

// The width of the reference's lines, and the indent of what follows a setting's name.
constexpr std::size_t reference_columns = 79;
constexpr std::size_t reference_indent = 4;

void assign_default(std::uint16_t& field, const Setting& setting) {
  field = static_cast<std::uint16_t>(setting.default_number);
}
void assign_default(std::int32_t& field, const Setting& setting) {
  field = static_cast<std::int32_t>(setting.default_number);
}
void assign_default(std::string& field, const Setting& setting) { field = setting.default_text; }
void assign_default(std::vector<std::string>& field, const Setting&) { field.clear(); }

bool is_whole_number(const Setting& setting) {
  return std::holds_alternative<std::uint16_t SettingValues::*>(setting.member) ||
         std::holds_alternative<std::int32_t SettingValues::*>(setting.member);
}

// Markdown as plain text: `code` without its backticks, [a link](#anchor) as its text.
std::string plain_text(const std::string& markdown) {
  std::string plain;
  for (std::size_t i = 0; i < markdown.size(); ++i) {
    const char c = markdown[i];
    if (c == '`') continue;
    if (c == '[') {
      const auto text_end = markdown.find("](", i);
      const auto link_end = text_end == std::string::npos ? text_end : markdown.find(')', text_end);
      if (link_end != std::string::npos) {
        plain += plain_text(markdown.substr(i + 1, text_end - i - 1));
        i = link_end;
        continue;
      }
    }
    plain += c;
  }
  return plain;
}

// Columns a text takes: one per UTF-8 character.
std::size_t columns_of(const std::string& text) {
  std::size_t columns = 0;
  for (const char c : text) columns += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return columns;
}

// `text` broken at blanks into lines of at most reference_columns, each after `indent` blanks.
std::string wrapped(const std::string& text, std::size_t indent) {
  std::string out;
  std::string line;
  std::size_t line_columns = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(start, end - start);
    start = end + 1;
    if (word.empty()) continue;
    const std::size_t word_columns = columns_of(word);
    if (!line.empty() && indent + line_columns + 1 + word_columns > reference_columns) {
      out += std::string(indent, ' ') + line + '\n';
      line.clear();
      line_columns = 0;
    }
    if (!line.empty()) {
      line += ' ';
      ++line_columns;
    }
    line += word;
    line_columns += word_columns;
  }
  if (!line.empty()) out += std::string(indent, ' ') + line + '\n';
  return out;
}

}  // namespace

SettingValues default_setting_values() {
  SettingValues values;
  for (const Setting& setting : settings_table) {
    visit_setting(values, setting, [&](auto& field) { assign_default(field, setting); });
  }
  return values;
}

std::string setting_type_text(const Setting& setting) {
  std::string type;
  if (is_whole_number(setting)) {
    if (setting.min == std::numeric_limits<std::int32_t>::min() &&
        setting.max == std::numeric_limits<std::int32_t>::max()) {
      type = "signed 32-bit integer";
    } else {
      type = "integer " + std::to_string(setting.min) + "\u2013" + std::to_string(setting.max);
    }
  } else if (std::holds_alternative<std::string SettingValues::*>(setting.member)) {
    type = "string";
  } else {
    type = "array of strings";
  }
  if (*setting.unit != '\0') type += std::string(", ") + setting.unit;
  return type;
}

std::string setting_default_text(const Setting& setting) {
  if (is_whole_number(setting)) return std::to_string(setting.default_number);
  if (std::holds_alternative<std::string SettingValues::*>(setting.member)) {
    return quoted_for_display(setting.default_text);
  }
  return "[]";
}

std::string settings_reference_text() {
  std::string text = wrapped(
      "The settings of ./config.json, one JSON object whose every member is optional. A value that is there but "
      "does not convert takes the default, with an error line; members with other names are ignored.",
      0);
  for (const Setting& setting : settings_table) {
    text += '\n';
    text += setting.name;
    text += '\n';
    text += std::string(reference_indent, ' ') + plain_text(setting_type_text(setting)) + "; default " +
            setting_default_text(setting) + '\n';
    text += wrapped(plain_text(setting.meaning), reference_indent);
  }
  return text;
}

std::string settings_reference_markdown() {
  std::string table = "| Key | Type | Default | Meaning |\n|---|---|---|---|\n";
  for (const Setting& setting : settings_table) {
    table += std::string("| `") + setting.name + "` | " + setting_type_text(setting) + " | `" +
             setting_default_text(setting) + "` | " + setting.meaning + " |\n";
  }
  return table;
}

}  // namespace base
