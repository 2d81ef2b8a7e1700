/*
 * Charges each new account to a token bucket: the address's own, or a shared one when the table is
 * full and no entry can be forgotten. take() adopts the caller's capacity before it builds a
 * bucket, since bucket sizes come from the stored capacity.
 */
#include "game/registration_budget.hpp"

#include <algorithm>

#include "network/clock.hpp"

namespace game {

namespace {
constexpr std::int64_t milliseconds_per_minute = 60 * network::milliseconds_per_second;
}  // namespace

// The per-place share wins above 50 places: 100 places give max(200, 400) = 400. A negative
// capacity counts as zero and gives 200.
std::int64_t RegistrationBudget::burst(std::int32_t capacity) {
  return std::max<std::int64_t>(account_burst_per_address, account_burst_per_place * std::max(capacity, 0));
}

std::int64_t RegistrationBudget::per_minute(std::int32_t capacity) {
  return std::max<std::int64_t>(accounts_per_address_per_minute, accounts_per_place_per_minute * std::max(capacity, 0));
}

network::TokenBucket RegistrationBudget::fresh_budget(std::int64_t now_ms) const {
  return network::TokenBucket(burst(capacity_), per_minute(capacity_), milliseconds_per_minute, now_ms);
}

bool RegistrationBudget::take(const std::string& address, std::int64_t now_ms, std::int32_t capacity) {
  // Existing buckets were sized for the old capacity, so all of them go, the shared one included.
  if (capacity != capacity_) {
    capacity_ = capacity;
    addresses_.clear();
    shared_.reset();
  }
  auto found = addresses_.find(address);
  if (found == addresses_.end()) {
    // A Register costs a seal and a signature, so a walk over the table on
    // the rare one that finds it full costs little beside it.
    if (addresses_.size() >= max_registering_addresses) forget_refilled(now_ms);
    // Checked again because the sweep may have freed nothing.
    if (addresses_.size() >= max_registering_addresses) {
      if (!shared_) shared_.emplace(fresh_budget(now_ms));
      return shared_->take(now_ms);
    }
    found = addresses_.emplace(address, fresh_budget(now_ms)).first;
  }
  return found->second.take(now_ms);
}

void RegistrationBudget::give_back(const std::string& address, std::int64_t now_ms, std::int32_t capacity) {
  // The bucket that was charged went with the old capacity, so there is nothing to credit.
  if (capacity != capacity_) return;
  const auto found = addresses_.find(address);
  if (found != addresses_.end()) found->second.give_back(now_ms);
}

void RegistrationBudget::forget_refilled(std::int64_t now_ms) {
  for (auto it = addresses_.begin(); it != addresses_.end();) {
    if (it->second.full(now_ms)) {
      it = addresses_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace game
