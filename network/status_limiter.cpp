#include "network/status_limiter.hpp"

#include "network/clock.hpp"

namespace network {

namespace {
TokenBucket fresh_source_bucket(std::int64_t now_ms) {
  return TokenBucket(status_answer_burst_per_source, status_answers_per_source_per_second, milliseconds_per_second, now_ms);
}
}  // namespace

bool StatusLimiter::allow(std::uint32_t source, std::int64_t now_ms) {
  if (!total_) {
    total_.emplace(status_answer_burst, status_answers_per_second, milliseconds_per_second, now_ms);
    last_sweep_ms_ = now_ms;
  }
  auto found = sources_.find(source);
  if (found == sources_.end()) {
    if (sources_.size() >= max_status_sources) forget_idle_sources(now_ms);
    // Still full: every remembered source asked within its refill time. A new
    // one is not answered until room is made, which also caps the table.
    if (sources_.size() >= max_status_sources) return false;
    found = sources_.emplace(source, fresh_source_bucket(now_ms)).first;
  }
  if (!found->second.has_token(now_ms) || !total_->has_token(now_ms)) return false;
  found->second.take(now_ms);
  total_->take(now_ms);
  return true;
}

void StatusLimiter::forget_idle_sources(std::int64_t now_ms) {
  const std::int64_t refill_ms = fresh_source_bucket(now_ms).refill_time();
  if (now_ms - last_sweep_ms_ < refill_ms) return;
  last_sweep_ms_ = now_ms;
  for (auto it = sources_.begin(); it != sources_.end();) {
    if (it->second.full(now_ms)) {
      it = sources_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace network
