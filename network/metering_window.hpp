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
  void add(std::int64_t bytes, std::int64_t now_seconds) {
    bytes_ += bytes;
    const std::int64_t elapsed = now_seconds - start_seconds_;
    if (elapsed >= metering_halving_seconds) {
      bytes_ /= 2;
      start_seconds_ = now_seconds - elapsed / 2;
    }
  }
  /// Bytes per second since the window start; under one whole second elapsed
  /// counts as one second, so a fresh window never yields infinity or NaN.
  double rate(std::int64_t now_seconds) const {
    // Inline: a broadcast's throttle looks at it for every recipient.
    std::int64_t elapsed = now_seconds - start_seconds_;
    if (elapsed < 1) elapsed = 1;
    return static_cast<double>(bytes_) / static_cast<double>(elapsed);
  }
  /// rate(now_seconds) < limit, decided by a product instead of a quotient:
  /// a broadcast's throttle asks it of every recipient. The same answer:
  /// the count, the limit and a window younger than 2^21 seconds are whole
  /// numbers whose product is exact in a double, and a quotient that falls
  /// short of a whole limit falls short by at least 1/elapsed, far more than
  /// its rounding; an older window takes the quotient.
  bool rate_below(std::int32_t limit, std::int64_t now_seconds) const {
    std::int64_t elapsed = now_seconds - start_seconds_;
    if (elapsed < 1) elapsed = 1;
    if (elapsed >= exact_product_seconds || bytes_ < 0 || bytes_ >= exact_count_bytes)
      return rate(now_seconds) < static_cast<double>(limit);
    return static_cast<double>(bytes_) < static_cast<double>(limit) * static_cast<double>(elapsed);
  }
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
  static constexpr std::int64_t exact_product_seconds = std::int64_t{1} << 21;
  static constexpr std::int64_t exact_count_bytes = std::int64_t{1} << 53;
  std::int64_t start_seconds_;
  std::int64_t bytes_ = 0;
};

}  // namespace network
