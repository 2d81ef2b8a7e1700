/*
 * Builds the Markdown result table and the printf-style strings that can fill its cells.
 */
#include "bench/suite/table.hpp"

#include <cstdarg>
#include <cstdio>

namespace bench {

namespace {

constexpr std::size_t max_formatted_bytes = 1024;

std::string cell(std::string text) {
  // A raw '|' would open another column and a newline would end the row early: "a|b" becomes
  // "a/b".
  for (char& c : text) {
    if (c == '|') c = '/';
    if (c == '\n') c = ' ';
  }
  return text;
}

}  // namespace

std::string format(const char* pattern, ...) {
  char text[max_formatted_bytes];
  va_list args;
  va_start(args, pattern);
  // Output beyond 1023 characters is cut, which leaves room for the terminating null.
  std::vsnprintf(text, sizeof text, pattern, args);
  va_end(args);
  return text;
}

std::string table_text(const std::vector<Row>& rows) {
  std::string text =
      "| Scenario | Setting | Figure | Beside it | Server CPU | Generator CPU |\n"
      "|---|---|---|---|---|---|\n";
  for (const auto& row : rows) {
    text += "| " + cell(row.scenario) + " | " + cell(row.setting) + " | " + cell(row.figure) + " | " +
            cell(row.reference) + " | " + cell(row.server_cpu) + " | " + cell(row.generator_cpu) + " |\n";
  }
  return text;
}

}  // namespace bench
