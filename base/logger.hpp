#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/format.hpp>

namespace base {

/// Local time as YYYY-MM-DDTHH:MM:SS.
std::string time_stamp(const std::tm& local_time);

/// The log file's name for a log created at `local_time`: log_YYYY-MM-DDTHH_MM_SS.txt.
std::string log_file_name(const std::tm& local_time);

/// One whole log line: time stamp, ">  ", prefix, message, line feed.
std::string format_line(const std::tm& local_time, const std::string& prefix, const std::string& message);

/// The process-wide log: every line goes at once to the console, the debugger
/// output of the platform and this run's file under ./log/.
/// Lines are written whole under one mutex, so threads never mix lines.
class Logger {
public:
  /// Gives the local time now; throws when it can't be determined.
  using Clock = std::function<std::tm()>;
  /// Writes bytes to a descriptor as write(2) does: the file target goes
  /// through it, so that a test can give it a disk that fills and empties.
  using FileWrite = std::function<long(int fd, const char* data, std::size_t bytes)>;

  /// The single logger, created on first use. Its console lines carry the
  /// journal's priority prefixes when standard output is the journal.
  static Logger& instance();

  /// A logger of its own writing to `directory` (created when missing) and
  /// stamping lines with `clock`; the process-wide one uses ./log and the system clock.
  /// The file is appended to when it exists (another run of the same second)
  /// and created with mode 0640 (it holds private chat texts); one that
  /// can't be opened is reported once on standard error and the log goes on
  /// without it. `file_write` empty: write(2).
  Logger(const std::string& directory, Clock clock, FileWrite file_write = {});

  virtual ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  /// Stamps and writes one line to every target. A line the file does not
  /// take (a full disk) is counted; the first of a run of them is reported
  /// on standard error, and the file takes lines again once it can.
  void write(const std::string& prefix, const std::string& message);

  /// Closes the log file and opens the one named by the time now in the same
  /// directory (after logrotate has moved the old one away; SIGUSR1). A file
  /// that can't be opened is reported on standard error as at creation.
  void reopen();

  /// Console lines begin with sd-daemon's priority prefix ("<3>" for errors,
  /// "<6>" for information), so that the journal keeps each line's priority.
  /// The file and the observers get the lines without it.
  void set_journal_priorities(bool on);

  /// Lines the file did not take whole since this logger was created.
  std::uint64_t failed_writes() const { return failed_writes_.load(); }

  /// Registers a function that receives every whole line after it is written
  /// (tests and tools watch the log this way). Returns a handle for remove_observer.
  /// Observers run under the log's lock, in line order, and must not call back into the log.
  int add_observer(std::function<void(const std::string& line)> observer);
  /// Unregisters an observer; once this returns it is not called again.
  void remove_observer(int handle);

  /// This logger's current file: its directory and log_file_name of the
  /// creation time, or of the last reopen.
  std::string file_path() const;

  /// Makes the process-wide log, when it is created after this call, append
  /// to `file_path` instead of starting a file of its own: the file of the
  /// image of this process that ran before an exec.
  static void continue_file(const std::string& file_path);

private:
  Logger();
  Logger(const std::string& directory, Clock clock, FileWrite file_write, const std::string& file_path);

  // Opens `file_path`, or the file named by the time now when it is empty.
  void open_file(const std::string& file_path = std::string());
  void write_file(const std::string& line);
  void report(const std::string& text) const;

  Clock clock_;
  FileWrite file_write_;
  std::string directory_;
  std::string file_path_;
  mutable std::mutex mutex_;
  int file_ = -1;
  bool journal_priorities_ = false;
  // The file failed the last line: the next failure is not reported again.
  bool file_failing_ = false;
  // A line reached the file only in part: the next line starts on a line of its own.
  bool file_line_torn_ = false;
  std::uint64_t lost_in_this_run_ = 0;
  std::atomic<std::uint64_t> failed_writes_{0};
  std::vector<std::pair<int, std::function<void(const std::string&)>>> observers_;
  int next_observer_handle_ = 0;
};

/// The local time now from the system clock; throws std::runtime_error
/// "could not convert calendar time to local time" when it can't be determined.
std::tm local_time_now();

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

}  // namespace base
