#include "base/platform_output.hpp"

#include <cerrno>
#include <cstdio>

#include <unistd.h>

namespace base {

void PlatformOutput::write_console(const std::string& line) {
  // A Linux terminal takes UTF-8 as it is, so the bytes need no conversion and
  // no C-library locale is set for them. The line bypasses stdio's buffer so that
  // a line feed inside the message can't split it into two writes; whatever
  // others left in that buffer goes out first to keep the order.
  std::fflush(stdout);
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t written = ::write(STDOUT_FILENO, data, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // A closed or full console loses the line; the log can't report it.
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

void PlatformOutput::write_debugger(const std::string& /*line*/) {
  // Linux has no debugger output stream that a process writes to; debuggers
  // read the console or the log file instead, so this target writes nothing.
}

}  // namespace base
