#pragma once

#include <ctime>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/format.hpp>

namespace app {

/// Local time as YYYY-MM-DDTHH:MM:SS.
std::string time_stamp(const std::tm& local_time);

/// The log file's name for a log created at `local_time`: log_YYYY-MM-DDTHH_MM_SS.txt.
std::string log_file_name(const std::tm& local_time);

/// One whole log line: time stamp, ">  ", prefix, message, line feed.
std::string format_line(const std::tm& local_time, const std::string& prefix, const std::string& message);

/// The process-wide log: every line goes at once to the console, the debugger
/// output of the platform and this run's file under ./log/.
class Logger {
public:
  /// The single logger, created on first use.
  static Logger& instance();

  virtual ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  /// Stamps and writes one line to every target.
  void write(const std::string& prefix, const std::string& message);

  /// Registers a function that receives every whole line after it is written
  /// (tests and tools watch the log this way). Returns a handle for remove_observer.
  int add_observer(std::function<void(const std::string& line)> observer);
  void remove_observer(int handle);

private:
  Logger();
  // ... implementation-defined members
};

void log_info(const std::string& message);
void log_error(const std::string& message);

/// Builds a message with Boost.Format from a printf-style format.
template <typename... Args>
std::string format_message(const std::string& format, const Args&... args) {
  boost::format f(format);
  (void)std::initializer_list<int>{((f % args), 0)...};
  return f.str();
}

template <typename Arg, typename... Args>
void log_info(const std::string& format, const Arg& arg, const Args&... args) {
  log_info(format_message(format, arg, args...));
}

template <typename Arg, typename... Args>
void log_error(const std::string& format, const Arg& arg, const Args&... args) {
  log_error(format_message(format, arg, args...));
}

}  // namespace app
