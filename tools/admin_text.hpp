#pragma once

#include <string>
#include <vector>

namespace tools {

/// One answer of the admin console made readable.
struct AdminText {
  /// The console's "ok".
  bool ok = false;
  /// Lines for standard output (ok) or the error for standard error.
  std::string text;
};

/// The answer to `command` (the command's name: "players", "status", ...)
/// as lines for a person: a table of players, "name: value" lines of the
/// status, one line per ban. Texts that come from players (names) are made
/// safe for a terminal. An answer that is not the console's JSON is an error.
AdminText admin_answer_text(const std::string& command, const std::string& answer);

/// Lays out rows under their header (the first row), each column as wide
/// as its widest cell and two blanks apart.
std::string table_text(const std::vector<std::vector<std::string>>& rows);

/// `seconds` as "45s", "12m 05s", "3h 02m 01s" or "2d 03h 04m".
std::string duration_text(double seconds);

/// `bytes` as "512 B", "1.5 KiB", "3.2 MiB", "1.1 GiB".
std::string byte_count_text(double bytes);

}  // namespace tools
