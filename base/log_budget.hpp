#pragma once

#include <cstdint>
#include <limits>
#include <string>

namespace base {

/// Lines per second that one peer can make the server write at its choosing.
constexpr int peer_lines_per_second = 5;

/// Bounds the lines that one peer can make the log repeat (empty frames,
/// commands over the receive limit, commands that fail): at most
/// `lines_per_second` lines in one second of the caller's clock; the rest are
/// counted and, with the first line of a later second (or at flush), written
/// as one summary: the last line held back followed by " (N more)", N the
/// number held back in that second (see also tick). Times are whole seconds of
/// the caller's clock, a steady one (a session's SecondsClock), so a test
/// moves time by hand. Not thread-safe: one per session, used on the loop
/// thread.
class LogBudget {
public:
  explicit LogBudget(int lines_per_second = peer_lines_per_second) : lines_per_second_(lines_per_second) {}

  /// log_info(message) within the budget of `now_seconds`.
  void info(const std::string& message, std::int64_t now_seconds) { write(false, message, now_seconds); }
  /// log_error(message) within the budget of `now_seconds`.
  void error(const std::string& message, std::int64_t now_seconds) { write(true, message, now_seconds); }
  /// Writes the summary of the lines held back when `now_seconds` is past
  /// their second; a session calls it for every frame, so the summary comes
  /// with the peer's next frame even when that frame writes no line.
  void tick(std::int64_t now_seconds) {
    if (held_back_ != 0 && now_seconds != second_) flush();
  }
  /// Writes the summary of the lines held back, if any; the session ends.
  void flush();

  /// Lines held back in the current second and not yet summarised.
  std::int64_t held_back() const { return held_back_; }

private:
  void write(bool error, const std::string& message, std::int64_t now_seconds);

  int lines_per_second_;
  std::int64_t second_ = std::numeric_limits<std::int64_t>::min();
  int written_ = 0;
  std::int64_t held_back_ = 0;
  std::string last_held_back_;
  bool last_held_back_error_ = false;
};

}  // namespace base
