/*
 * Refills on demand: each take first credits the whole periods elapsed since the last refill time,
 * then spends one token if any is left.
 */
#include "network/period_bucket.hpp"

#include <algorithm>

namespace network {

PeriodBucket::PeriodBucket(std::int64_t capacity, std::int64_t seconds_per_token, std::int64_t now_seconds)
    : capacity_(std::max<std::int64_t>(1, capacity)),
      seconds_per_token_(std::max<std::int64_t>(1, seconds_per_token)),
      tokens_(capacity_),
      last_refill_seconds_(now_seconds) {}

void PeriodBucket::refill(std::int64_t now_seconds) {
  if (now_seconds <= last_refill_seconds_) {
    // Follows a clock set back; otherwise nothing would be earned until it passed the old time
    // again.
    last_refill_seconds_ = std::min(last_refill_seconds_, now_seconds);
    return;
  }
  if (tokens_ == capacity_) {
    // A full bucket earns nothing; the time until the next token starts with the next take.
    last_refill_seconds_ = now_seconds;
    return;
  }
  const std::int64_t earned = (now_seconds - last_refill_seconds_) / seconds_per_token_;
  if (earned == 0) return;
  if (earned >= capacity_ - tokens_) {
    tokens_ = capacity_;
    last_refill_seconds_ = now_seconds;
  } else {
    tokens_ += earned;
    // Advances only by the periods credited: at 10 seconds per token, 25 seconds earn 2 tokens and
    // the other 5 count toward the next.
    last_refill_seconds_ += earned * seconds_per_token_;
  }
}

bool PeriodBucket::take(std::int64_t now_seconds) {
  refill(now_seconds);
  if (tokens_ == 0) return false;
  --tokens_;
  return true;
}

}  // namespace network
