#include "base/logger.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include "base/journal_stream.hpp"
#include "base/platform_output.hpp"

namespace base {

namespace {

const char* const log_directory = "./log";
const char* const line_separator = ">  ";
const char* const info_prefix = "INFO: ";
const char* const error_prefix = "ERROR: ";

// sd-daemon's priority prefixes (syslog's err and info), read by the journal
// from the start of each line of a service's output.
const char* const journal_error_priority = "<3>";
const char* const journal_info_priority = "<6>";

// Log files hold private chat texts: the owner writes, the group (an
// operator's, through the unit) reads, nobody else.
constexpr mode_t log_file_mode = 0640;

// "YYYY-MM-DDTHH:MM:SS" and its terminating zero, with room for six fields of any int value.
constexpr std::size_t time_stamp_buffer_chars = 80;

// Messages carry text that peers chose (chat bodies, addresses, library
// errors about their bytes): a control character is written as \xHH, so
// that a line feed of theirs never starts a line of ours.
void append_escaped(std::string& line, const std::string& message) {
  static const char hex_digits[] = "0123456789abcdef";
  for (const char c : message) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      line += "\\x";
      line += hex_digits[byte >> 4];
      line += hex_digits[byte & 0x0F];
    } else {
      line += c;
    }
  }
}

}  // namespace

std::string time_stamp(const std::tm& local_time) {
  char buffer[time_stamp_buffer_chars];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d", local_time.tm_year + 1900,
                local_time.tm_mon + 1, local_time.tm_mday, local_time.tm_hour, local_time.tm_min,
                local_time.tm_sec);
  return buffer;
}

std::string log_file_name(const std::tm& local_time) {
  std::string stamp = time_stamp(local_time);
  for (char& c : stamp) {
    if (c == ':') c = '_';
  }
  return "log_" + stamp + ".txt";
}

std::string format_line(const std::tm& local_time, const std::string& prefix, const std::string& message) {
  std::string line = time_stamp(local_time);
  line.reserve(line.size() + 3 + prefix.size() + message.size() + 1);
  line += line_separator;
  line += prefix;
  append_escaped(line, message);
  line += '\n';
  return line;
}

std::tm local_time_now() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (now == static_cast<std::time_t>(-1) || localtime_r(&now, &local) == nullptr) {
    throw std::runtime_error("could not convert calendar time to local time");
  }
  return local;
}

Logger& Logger::instance() {
  // A constructor that throws leaves the static uninitialised, so the next call tries again.
  static Logger logger;
  return logger;
}

namespace {

// The file the process-wide log goes on with (Logger::continue_file), or none.
std::string& continued_file_path() {
  static std::string path;
  return path;
}

}  // namespace

void Logger::continue_file(const std::string& file_path) { continued_file_path() = file_path; }

Logger::Logger() : Logger(log_directory, local_time_now, {}, continued_file_path()) {
  // Under systemd the console is the journal's stream; a console redirected
  // elsewhere (a terminal, a file, a pipe) keeps plain lines.
  journal_priorities_ = is_journal_stream(STDOUT_FILENO);
}

Logger::Logger(const std::string& directory, Clock clock, FileWrite file_write)
    : Logger(directory, std::move(clock), std::move(file_write), std::string()) {}

Logger::Logger(const std::string& directory, Clock clock, FileWrite file_write, const std::string& file_path)
    : clock_(std::move(clock)), file_write_(std::move(file_write)), directory_(directory) {
  if (!file_write_) {
    file_write_ = [](int fd, const char* data, std::size_t bytes) -> long { return ::write(fd, data, bytes); };
  }
  const boost::filesystem::path dir(directory);
  // Both calls throw the file system's error, which reaches the first caller of the log.
  if (!boost::filesystem::exists(dir)) boost::filesystem::create_directory(dir);
  open_file(file_path);
}

Logger::~Logger() {
  if (file_ >= 0) ::close(file_);
}

void Logger::open_file(const std::string& file_path) {
  file_path_ = file_path.empty() ? (boost::filesystem::path(directory_) / log_file_name(clock_())).string() : file_path;
  // Appending: a second run started within the same second gets the same
  // name and must not cut the first one's log. Written with write(2), one
  // call per line, so a failed write leaves nothing behind to be written
  // again with the next line.
  file_ = ::open(file_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, log_file_mode);
  if (file_ < 0) {
    const int error = errno;
    // The log goes on with its other targets. Said once, on standard error,
    // because the log itself has no file to say it in.
    report("can't open the log file " + file_path_ + ": " + std::strerror(error) + "; logging to the console only");
  }
  file_failing_ = false;
  file_line_torn_ = false;
}

void Logger::reopen() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (file_ >= 0) ::close(file_);
  file_ = -1;
  try {
    open_file();
  } catch (const std::exception& error) {
    // The clock failed: no name for the new file. The next reopen tries again.
    report(std::string("can't reopen the log file: ") + error.what() + "; logging to the console only");
  }
}

void Logger::set_journal_priorities(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  journal_priorities_ = on;
}

std::string Logger::file_path() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return file_path_;
}

void Logger::report(const std::string& text) const {
  // A best effort message, so write errors are not checked. Under systemd it
  // is a warning in the journal (sd-daemon's <4>) when standard error is the journal.
  const std::string line =
      (is_journal_stream(STDERR_FILENO) ? "<4>" : "") + std::string("ombrelin-server: ") + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void Logger::write_file(const std::string& line) {
  if (file_ < 0) return;
  const std::string data = file_line_torn_ ? "\n" + line : line;
  std::size_t written = 0;
  int error = 0;
  while (written < data.size()) {
    const long got = file_write_(file_, data.data() + written, data.size() - written);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      error = got < 0 ? errno : ENOSPC;
      break;
    }
    written += static_cast<std::size_t>(got);
  }
  if (written == data.size()) {
    file_line_torn_ = false;
    if (file_failing_) {
      file_failing_ = false;
      report("the log file " + file_path_ + " takes lines again; " + std::to_string(lost_in_this_run_) +
             (lost_in_this_run_ == 1 ? " line was" : " lines were") + " lost");
    }
    return;
  }
  // This line is lost (in part, perhaps); the next line tries again.
  file_line_torn_ = file_line_torn_ || written > 0;
  ++failed_writes_;
  if (!file_failing_) {
    file_failing_ = true;
    lost_in_this_run_ = 0;
    report("can't write to the log file " + file_path_ + ": " + std::strerror(error) +
           "; its lines are lost until it takes them again");
  }
  ++lost_in_this_run_;
}

void Logger::write(const std::string& prefix, const std::string& message) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Stamped under the lock so that the file's times never go backwards.
  const std::string line = format_line(clock_(), prefix, message);
  PlatformOutput::write_debugger(line);
  if (journal_priorities_) {
    PlatformOutput::write_console((prefix == error_prefix ? journal_error_priority : journal_info_priority) + line);
  } else {
    PlatformOutput::write_console(line);
  }
  write_file(line);
  for (const auto& entry : observers_) entry.second(line);
}

int Logger::add_observer(std::function<void(const std::string& line)> observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  const int handle = ++next_observer_handle_;
  observers_.emplace_back(handle, std::move(observer));
  return handle;
}

void Logger::remove_observer(int handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = observers_.begin(); it != observers_.end(); ++it) {
    if (it->first == handle) {
      observers_.erase(it);
      return;
    }
  }
}

void log_info(const std::string& message) { Logger::instance().write(info_prefix, message); }

void log_error(const std::string& message) { Logger::instance().write(error_prefix, message); }

}  // namespace base
