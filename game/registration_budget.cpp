#include "game/registration_budget.hpp"

#include <algorithm>

#include "network/clock.hpp"

namespace game {

namespace {
constexpr std::int64_t milliseconds_per_minute = 60 * network::milliseconds_per_second;

network::TokenBucket fresh_bucket(std::int64_t burst, std::int64_t per_minute, std::int64_t now_ms) {
  return network::TokenBucket(burst, per_minute, milliseconds_per_minute, now_ms);
}
}  // namespace

// The per-place share wins above 50 places: 100 places give max(200, 400) = 400. A negative
// capacity counts as zero and gives 200.
std::int64_t RegistrationBudget::burst(std::int32_t capacity) {
  return std::max<std::int64_t>(account_burst_per_address, account_burst_per_place * std::max(capacity, 0));
}

std::int64_t RegistrationBudget::per_minute(std::int32_t capacity) {
  return std::max<std::int64_t>(accounts_per_address_per_minute, accounts_per_place_per_minute * std::max(capacity, 0));
}

std::int64_t RegistrationBudget::network_burst(std::int32_t capacity) {
  return address_budgets_per_network * burst(capacity);
}

std::int64_t RegistrationBudget::network_per_minute(std::int32_t capacity) {
  return address_budgets_per_network * per_minute(capacity);
}

std::optional<std::string> RegistrationBudget::network_of(const std::string& address,
                                                          const network::AddressUnits& units) {
  const auto key = network::AddressKey::prefix_of(address, units);
  if (!key) return std::nullopt;
  return key->text();
}

std::optional<std::string> RegistrationBudget::network_of(const std::string& address) {
  const auto ip = network::parse_address(address);
  if (!ip || !ip->is_v4()) return std::nullopt;
  return network_of(address, network::AddressUnits());
}

void RegistrationBudget::set_units(const network::AddressUnits& units) {
  if (units == units_) return;
  units_ = units;
  addresses_.clear();
  networks_.clear();
}

RegistrationVerdict RegistrationBudget::decide(const std::string& address, std::int64_t now_ms,
                                               std::int32_t capacity) {
  if (capacity != capacity_) {
    capacity_ = capacity;
    addresses_.clear();
    networks_.clear();
  }
  network::TokenBucket& by_address =
      addresses_.bucket(address_key_of(address, units_), now_ms, burst(capacity_), per_minute(capacity_));
  const auto network = network_of(address, units_);
  network::TokenBucket* by_network =
      network ? &networks_.bucket(*network, now_ms, network_burst(capacity_), network_per_minute(capacity_))
              : nullptr;
  if (!by_address.has_token(now_ms)) return RegistrationVerdict::address_spent;
  if (by_network != nullptr && !by_network->has_token(now_ms)) return RegistrationVerdict::network_spent;
  by_address.take(now_ms);
  if (by_network != nullptr) by_network->take(now_ms);
  return RegistrationVerdict::taken;
}

void RegistrationBudget::give_back(const std::string& address, std::int64_t now_ms, std::int32_t capacity) {
  if (capacity != capacity_) return;
  if (auto* by_address = addresses_.find(address_key_of(address, units_))) by_address->give_back(now_ms);
  if (const auto network = network_of(address, units_)) {
    if (auto* by_network = networks_.find(*network)) by_network->give_back(now_ms);
  }
}

network::TokenBucket& RegistrationBudget::Table::bucket(const std::string& key, std::int64_t now_ms,
                                                        std::int64_t burst, std::int64_t per_minute) {
  auto found = buckets_.find(key);
  if (found != buckets_.end()) return found->second;
  // A Register costs a seal and a signature, so a walk over the table on
  // the rare one that finds it full costs little beside it.
  if (buckets_.size() >= max_keys_) forget_refilled(now_ms);
  if (buckets_.size() >= max_keys_) {
    if (!shared_) shared_.emplace(fresh_bucket(burst, per_minute, now_ms));
    return *shared_;
  }
  return buckets_.emplace(key, fresh_bucket(burst, per_minute, now_ms)).first->second;
}

network::TokenBucket* RegistrationBudget::Table::find(const std::string& key) {
  const auto found = buckets_.find(key);
  return found == buckets_.end() ? nullptr : &found->second;
}

void RegistrationBudget::Table::clear() {
  buckets_.clear();
  shared_.reset();
}

void RegistrationBudget::Table::forget_refilled(std::int64_t now_ms) {
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    if (it->second.full(now_ms)) {
      it = buckets_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace game
