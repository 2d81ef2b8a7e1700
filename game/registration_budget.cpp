#include "game/registration_budget.hpp"

#include "network/clock.hpp"

namespace game {

namespace {

constexpr std::int64_t milliseconds_per_minute = 60 * network::milliseconds_per_second;

network::TokenBucket fresh_budget(std::int64_t now_ms) {
  return network::TokenBucket(account_burst_per_address, accounts_per_address_per_minute, milliseconds_per_minute,
                              now_ms);
}

}  // namespace

bool RegistrationBudget::take(const std::string& address, std::int64_t now_ms) {
  auto found = addresses_.find(address);
  if (found == addresses_.end()) {
    // A Register costs a seal and a signature, so a walk over the table on
    // the rare one that finds it full costs little beside it.
    if (addresses_.size() >= max_registering_addresses) forget_refilled(now_ms);
    if (addresses_.size() >= max_registering_addresses) {
      if (!shared_) shared_.emplace(fresh_budget(now_ms));
      return shared_->take(now_ms);
    }
    found = addresses_.emplace(address, fresh_budget(now_ms)).first;
  }
  return found->second.take(now_ms);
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
