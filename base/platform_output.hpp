#pragma once

#include <string>

namespace base {

/// The operating system's outputs for log lines: the console and the debugger.
/// Each call hands over one whole line; failures are ignored, as a log can't report them.
class PlatformOutput {
public:
  /// Writes the line's UTF-8 bytes as they are to standard output in one write, then flushes.
  static void write_console(const std::string& line);
  /// Hands the line to the platform's debugger output, where one exists.
  static void write_debugger(const std::string& line);
};

}  // namespace base
