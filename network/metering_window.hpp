#pragma once

#include <cstdint>

namespace network {

/// A window is halved once it is this old, so a rate follows recent traffic.
constexpr std::int64_t metering_halving_seconds = 30;

/// Counts the bytes that went one way over a session and turns them into a
/// rate in bytes per second. Times are whole seconds of the caller's steady
/// clock (a session's SecondsClock), so that a step of the wall clock neither
/// shrinks a window to nothing nor stretches it over an hour, and so the
/// arithmetic can be checked with plain numbers.
class MeteringWindow {
public:
  explicit MeteringWindow(std::int64_t start_seconds) : start_seconds_(start_seconds) {}

  /// Adds `bytes` and ages the window: once it is 30 s or older the count is
  /// halved and the start moves to now minus half the elapsed time.
  void add(std::int64_t bytes, std::int64_t now_seconds);
  /// Bytes per second since the window start; under one whole second elapsed
  /// counts as one second, so a fresh window never yields infinity or NaN.
  double rate(std::int64_t now_seconds) const;
  /// Forgets the count; the window start stays.
  void reset_count() { bytes_ = 0; }
  /// Puts `bytes` in a window that started at `start_seconds`.
  void restore(std::int64_t bytes, std::int64_t start_seconds) {
    bytes_ = bytes;
    start_seconds_ = start_seconds;
  }

  std::int64_t bytes() const { return bytes_; }
  std::int64_t start_seconds() const { return start_seconds_; }

private:
  std::int64_t start_seconds_;
  std::int64_t bytes_ = 0;
};

}  // namespace network
