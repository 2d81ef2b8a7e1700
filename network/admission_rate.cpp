#include "network/admission_rate.hpp"

#include "network/clock.hpp"

namespace network {

bool AdmissionRate::allow(const std::string& address, std::int64_t now_ms, std::int32_t per_second) {
  if (per_second <= 0) return false;
  if (per_second != per_second_) {
    addresses_.clear();
    per_second_ = per_second;
  }
  auto found = addresses_.find(address);
  if (found == addresses_.end()) {
    if (addresses_.size() >= max_full_room_addresses) forget_idle(now_ms);
    if (addresses_.size() >= max_full_room_addresses) return false;
    found = addresses_.emplace(address, TokenBucket(per_second, per_second, milliseconds_per_second, now_ms)).first;
  }
  return found->second.take(now_ms);
}

bool AdmissionRate::may_allow(const std::string& address, std::int64_t now_ms, std::int32_t per_second) {
  if (per_second <= 0) return false;
  if (per_second != per_second_) return true;
  const auto found = addresses_.find(address);
  return found == addresses_.end() || found->second.has_token(now_ms);
}

void AdmissionRate::forget_idle(std::int64_t now_ms) {
  if (now_ms - last_sweep_ms_ < milliseconds_per_second) return;
  last_sweep_ms_ = now_ms;
  for (auto it = addresses_.begin(); it != addresses_.end();) {
    if (it->second.full(now_ms)) {
      it = addresses_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace network
