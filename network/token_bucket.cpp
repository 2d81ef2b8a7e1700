#include "network/token_bucket.hpp"

#include <algorithm>

namespace network {

TokenBucket::TokenBucket(std::int64_t burst, std::int64_t tokens, std::int64_t period, std::int64_t now)
    : tokens_(std::max<std::int64_t>(tokens, 0)),
      period_(std::max<std::int64_t>(period, 1)),
      capacity_(std::max<std::int64_t>(burst, 0) * period_),
      level_(capacity_),
      last_(now) {}

void TokenBucket::refill(std::int64_t now) {
  // A clock that goes back (a wall clock set back) earns nothing, and time
  // counts on from the earlier reading: otherwise the bucket would earn
  // nothing until the clock came back to where it was.
  if (now <= last_) {
    last_ = now;
    return;
  }
  const std::int64_t elapsed = now - last_;
  last_ = now;
  // Capping the elapsed time first keeps the product far from overflowing; a
  // full bucket drops what it earns beyond its burst, so the next token comes
  // one whole period after the next take.
  const std::int64_t gain = std::min(elapsed, refill_time() + 1) * tokens_;
  level_ = std::min(capacity_, level_ + gain);
}

bool TokenBucket::take(std::int64_t now) {
  if (!has_token(now)) return false;
  level_ -= period_;
  return true;
}

void TokenBucket::give_back(std::int64_t now) {
  refill(now);
  level_ = std::min(capacity_, level_ + period_);
}

bool TokenBucket::has_token(std::int64_t now) {
  refill(now);
  return level_ >= period_;
}

bool TokenBucket::full(std::int64_t now) {
  refill(now);
  return level_ >= capacity_;
}

void TokenBucket::restore(std::int64_t level, std::int64_t last) {
  level_ = std::clamp<std::int64_t>(level, 0, capacity_);
  last_ = last;
}

std::int64_t TokenBucket::refill_time() const {
  if (tokens_ == 0) return 0;
  return (capacity_ + tokens_ - 1) / tokens_;
}

}  // namespace network
