/*
 * Collects log lines through an observer on the logger for as long as the object lives, so that
 * tests can look for messages. The observer and the readers share lines_ under mutex_. The lookups
 * build on each other: wait_for polls count, which searches messages, which strips a copy from
 * lines.
 */
#include "tests/support/log_capture.hpp"

#include <thread>

namespace test_support {

namespace {
// A line is "YYYY-MM-DDTHH:MM:SS>  PREFIX: message\n".
constexpr std::size_t stamp_and_separator_chars = 19 + 3;

// A 30-character line ending in a newline loses 22 characters and the newline, leaving 7.
std::string message_of(const std::string& line) {
  std::string message = line.size() >= stamp_and_separator_chars ? line.substr(stamp_and_separator_chars) : line;
  if (!message.empty() && message.back() == '\n') message.pop_back();
  return message;
}
}  // namespace

LogCapture::LogCapture() {
  handle_ = base::Logger::instance().add_observer([this](const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
  });
}

// The observer holds this, so it must be removed before the members go.
LogCapture::~LogCapture() { base::Logger::instance().remove_observer(handle_); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::vector<std::string> LogCapture::messages() const {
  std::vector<std::string> result;
  // lines() takes the lock itself; holding the non-recursive mutex here would deadlock.
  for (const auto& line : lines()) result.push_back(message_of(line));
  return result;
}

int LogCapture::count(const std::string& message) const {
  int n = 0;
  for (const auto& m : messages()) n += (m == message);
  return n;
}

bool LogCapture::wait_for(const std::string& message, int times, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Earlier lines count too, unless clear() was called; a zero timeout still looks once.
  while (count(message) < times) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
}

}  // namespace test_support
