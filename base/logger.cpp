#include "base/logger.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <boost/filesystem.hpp>

#include "base/platform_output.hpp"

namespace base {

namespace {

const char* const log_directory = "./log";
const char* const line_separator = ">  ";
const char* const info_prefix = "INFO: ";
const char* const error_prefix = "ERROR: ";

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

Logger::Logger() : Logger(log_directory, local_time_now, continued_file_path()) {}

Logger::Logger(const std::string& directory, Clock clock) : Logger(directory, std::move(clock), std::string()) {}

Logger::Logger(const std::string& directory, Clock clock, const std::string& file_path) : clock_(std::move(clock)) {
  const boost::filesystem::path dir(directory);
  // Both calls throw the file system's error, which reaches the first caller of the log.
  if (!boost::filesystem::exists(dir)) boost::filesystem::create_directory(dir);
  file_path_ = file_path.empty() ? (dir / log_file_name(clock_())).string() : file_path;
  // Unbuffered, so every line reaches the file in one write and a failed write
  // leaves nothing behind to be written again with the next line.
  file_.rdbuf()->pubsetbuf(nullptr, 0);
  // Appending: a second run started within the same second gets the same
  // name and must not cut the first one's log.
  errno = 0;
  file_.open(file_path_, std::ios::out | std::ios::app);
  if (!file_.is_open()) {
    // The log goes on with its other targets. Said once, on standard error,
    // because the log itself has no file to say it in; a best effort message,
    // so write errors are not checked.
    const std::string reason = errno != 0 ? std::strerror(errno) : "open failed";
    std::fprintf(stderr, "ombrelin-server: can't open the log file %s: %s; logging to the console only\n",
                 file_path_.c_str(), reason.c_str());
    std::fflush(stderr);
  }
}

Logger::~Logger() = default;

void Logger::write(const std::string& prefix, const std::string& message) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Stamped under the lock so that the file's times never go backwards.
  const std::string line = format_line(clock_(), prefix, message);
  PlatformOutput::write_debugger(line);
  PlatformOutput::write_console(line);
  if (file_.is_open()) {
    file_.write(line.data(), static_cast<std::streamsize>(line.size()));
    file_.flush();
    // A failed write loses this line only; the next line tries again.
    file_.clear();
  }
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
