#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "network/token_bucket.hpp"

namespace game {

/// Accounts that the clients behind one address may register at once, in
/// accounts: a room of a hundred players behind one address (a household, a
/// LAN party, a campus, carrier-grade NAT) registering together, twice over ...
constexpr std::int64_t account_burst_per_address = 200;
/// ... and then this many accounts a minute, for ever. Accounts that are
/// joined and dropped at this rate leave at most this times the purge delay
/// in minutes behind them per address.
constexpr std::int64_t accounts_per_address_per_minute = 60;
/// Addresses whose budget is remembered at once, in addresses. An address
/// whose budget has refilled is forgotten, as a new one would be the same;
/// when every place is taken, the addresses that find none share one more
/// budget, so that neither the table nor the accounts grow with the number of
/// addresses used.
constexpr std::size_t max_registering_addresses = 4096;

/// Decides whether a Register from an address may make an account: a token
/// bucket per address and one shared by the addresses that find no room.
/// Times are milliseconds of the caller's clock (a steady one), so a test
/// moves them by hand. Runs on the network loop's thread.
class RegistrationBudget {
public:
  /// True, and one account counted, when `address` (a peer address text) may
  /// register one more account at `now_ms`.
  bool take(const std::string& address, std::int64_t now_ms);

  /// Addresses remembered now (the shared budget not counted).
  std::size_t addresses() const { return addresses_.size(); }

private:
  /// Forgets the addresses whose budgets are full again.
  void forget_refilled(std::int64_t now_ms);

  std::unordered_map<std::string, network::TokenBucket> addresses_;
  // Made full when first needed.
  std::optional<network::TokenBucket> shared_;
};

}  // namespace game
