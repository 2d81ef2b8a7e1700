#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "network/token_bucket.hpp"

namespace game {

/// Accounts that the clients behind one address may register at once, in
/// accounts: at least this many (a hundred players behind one address, a
/// household, a LAN party, a campus, carrier-grade NAT, registering together,
/// twice over) ...
constexpr std::int64_t account_burst_per_address = 200;
/// ... and at least this many per place of the room's `capacity`: a full
/// room behind one address (a load test) whose every connection makes the
/// accounts a connection may make.
constexpr std::int64_t account_burst_per_place = 4;
/// Accounts a minute that one address earns back, for ever: at least this
/// many ...
constexpr std::int64_t accounts_per_address_per_minute = 60;
/// ... and at least this many per place of the room: each player of a full
/// room behind one address may leave and come back once a minute. Accounts
/// joined and dropped at this rate leave at most this rate times the purge
/// delay behind them per address (and never more than the store's bound).
constexpr std::int64_t accounts_per_place_per_minute = 1;
/// Addresses whose budget is remembered at once, in addresses. An address
/// whose budget has refilled is forgotten, as a new one would be the same;
/// when every place is taken, the addresses that find none share one more
/// budget, so that neither the table nor the accounts grow with the number of
/// addresses used.
constexpr std::size_t max_registering_addresses = 4096;

/// Decides whether a Register from an address may make an account: a token
/// bucket per address and one shared by the addresses that find no room, each
/// sized by the room's capacity. What it bounds is the accounts that stay:
/// one that goes unannounced with its connection is given back, so a client
/// that only logs in and leaves, again and again, is never refused. Times are milliseconds of the caller's clock
/// (a steady one), so a test moves them by hand. Runs on the network loop's
/// thread.
class RegistrationBudget {
public:
  /// True, and one account counted, when `address` (a peer address text) may
  /// register one more account at `now_ms` in a room of `capacity` places. A
  /// new capacity (the settings reloaded) starts every budget afresh.
  bool take(const std::string& address, std::int64_t now_ms, std::int32_t capacity);
  /// Gives `address` back the account it took for one that left nothing
  /// behind (removed unannounced with its connection); nothing when the
  /// address is no longer remembered (its budget is full again) or the
  /// capacity changed meanwhile.
  void give_back(const std::string& address, std::int64_t now_ms, std::int32_t capacity);

  /// Accounts an address may make at once in a room of `capacity` places.
  static std::int64_t burst(std::int32_t capacity);
  /// Accounts an address earns back a minute in a room of `capacity` places.
  static std::int64_t per_minute(std::int32_t capacity);

  /// Addresses remembered now (the shared budget not counted).
  std::size_t addresses() const { return addresses_.size(); }

private:
  network::TokenBucket fresh_budget(std::int64_t now_ms) const;
  /// Forgets the addresses whose budgets are full again.
  void forget_refilled(std::int64_t now_ms);

  std::int32_t capacity_ = 0;
  std::unordered_map<std::string, network::TokenBucket> addresses_;
  // Made full when first needed.
  std::optional<network::TokenBucket> shared_;
};

}  // namespace game
