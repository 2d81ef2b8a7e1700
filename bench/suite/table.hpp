#pragma once

#include <string>
#include <vector>

namespace bench {

/// One line of the result table that every scenario prints into.
struct Row {
  std::string scenario;
  std::string setting;
  std::string figure;
  /// The anchor or the detail measured beside it, when there is one.
  std::string reference;
  std::string server_cpu;
  std::string generator_cpu;
};

/// printf into a std::string (up to 1 KiB).
std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));

/// The Markdown table of `rows` under its header line, a cell's '|' written as '/'.
std::string table_text(const std::vector<Row>& rows);

}  // namespace bench
