#include "network/token_bucket.hpp"

#include <algorithm>
#include <chrono>

namespace network {

namespace {
constexpr std::int64_t milli_per_token = 1000;
}  // namespace

std::int64_t steady_milliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

TokenBucket::TokenBucket(std::int64_t rate_per_second, std::int64_t burst, std::int64_t now_ms)
    : rate_per_second_(std::max<std::int64_t>(rate_per_second, 0)),
      capacity_milli_(std::max<std::int64_t>(burst, 0) * milli_per_token),
      tokens_milli_(capacity_milli_),
      last_ms_(now_ms) {}

void TokenBucket::refill(std::int64_t now_ms) {
  // A clock that goes back (or a caller's older reading) adds nothing.
  if (now_ms <= last_ms_) return;
  const std::int64_t elapsed_ms = now_ms - last_ms_;
  last_ms_ = now_ms;
  // One millisecond brings rate_per_second thousandths of a token. Capping the
  // elapsed time first keeps the product far from overflowing.
  const std::int64_t gain = std::min(elapsed_ms, refill_ms() + 1) * rate_per_second_;
  tokens_milli_ = std::min(capacity_milli_, tokens_milli_ + gain);
}

bool TokenBucket::take(std::int64_t now_ms) {
  if (!has_token(now_ms)) return false;
  tokens_milli_ -= milli_per_token;
  return true;
}

bool TokenBucket::has_token(std::int64_t now_ms) {
  refill(now_ms);
  return tokens_milli_ >= milli_per_token;
}

bool TokenBucket::full(std::int64_t now_ms) {
  refill(now_ms);
  return tokens_milli_ >= capacity_milli_;
}

std::int64_t TokenBucket::refill_ms() const {
  if (rate_per_second_ == 0) return 0;
  return (capacity_milli_ + rate_per_second_ - 1) / rate_per_second_;
}

}  // namespace network
