#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "network/address_key.hpp"
#include "network/token_bucket.hpp"

namespace game {

/// Accounts that the clients behind one address (an IPv4 address, or the
/// IPv6 block network::AddressUnits counts as one) may register at once, in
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
/// Leading bits of an IPv4 address that name its network, in bits: the
/// addresses of one /24 (of IPv6, one prefix by network::AddressUnits, a /48
/// by default) draw on one more budget, so that a client with many
/// addresses of one network makes no more accounts than a few would.
constexpr int ipv4_network_prefix_bits = network::AddressUnits::ipv4_prefix_bits;
/// What the addresses of one network may register together, in budgets of
/// one address: a room full of players behind one NAT takes one, and another
/// address of its network (a second NAT, the players who have their own) is
/// still served.
constexpr std::int64_t address_budgets_per_network = 2;
/// Networks whose budget is remembered at once, in networks; as with the
/// addresses, those that find no place share one more network's budget.
constexpr std::size_t max_registering_networks = 4096;

/// Whether a Register may make an account, and if not, which budget is spent.
enum class RegistrationVerdict { taken, address_spent, network_spent };

/// Decides whether a Register from an address may make an account: a token
/// bucket per address and one per network (the address's prefix), each
/// table with one more bucket shared by the keys that find no room, sized by
/// the room's capacity. What it bounds is the accounts that stay: one that
/// goes unannounced with its connection is given back, so a client that only
/// logs in and leaves, again and again, is never refused. Times are
/// milliseconds of the caller's clock (a steady one), so a test moves them by
/// hand. Runs on the network loop's thread.
class RegistrationBudget {
public:
  /// Whether `address` (a peer address text) may register one more account
  /// at `now_ms` in a room of `capacity` places; when it may, the account is
  /// counted against the address and its network, otherwise against neither.
  /// A new capacity or new units (the settings reloaded) start every budget afresh.
  RegistrationVerdict decide(const std::string& address, std::int64_t now_ms, std::int32_t capacity);
  /// decide() == RegistrationVerdict::taken.
  bool take(const std::string& address, std::int64_t now_ms, std::int32_t capacity) {
    return decide(address, now_ms, capacity) == RegistrationVerdict::taken;
  }
  /// Gives `address` and its network back the account they took for one that
  /// left nothing behind (removed unannounced with its connection); nothing
  /// to one that is no longer remembered (its budget is full again), nor when
  /// the capacity changed meanwhile.
  void give_back(const std::string& address, std::int64_t now_ms, std::int32_t capacity);

  /// Accounts an address may make at once in a room of `capacity` places.
  static std::int64_t burst(std::int32_t capacity);
  /// Accounts an address earns back a minute in a room of `capacity` places.
  static std::int64_t per_minute(std::int32_t capacity);
  /// Accounts the addresses of one network may make at once, together.
  static std::int64_t network_burst(std::int32_t capacity);
  /// Accounts the addresses of one network earn back a minute, together.
  static std::int64_t network_per_minute(std::int32_t capacity);
  /// The network whose budget `address` draws on as well, written
  /// "a.b.c.0/24" or "2001:db8:1::/48" by `units`; nothing for a text that
  /// is no address (such an address has its own budget only).
  static std::optional<std::string> network_of(const std::string& address, const network::AddressUnits& units);
  /// The IPv4 /24 of `address`, "a.b.c.0/24"; nothing for any other text.
  static std::optional<std::string> network_of(const std::string& address);
  /// The key of `address`'s own budget by `units`: the text of its block, or
  /// the text itself when it is no address.
  static std::string address_key_of(const std::string& address,
                                    const network::AddressUnits& units = network::AddressUnits()) {
    return network::AddressKey::address_text_of(address, units);
  }
  /// The units addresses and networks are counted by from now on; new ones
  /// start every budget afresh, as a new capacity does.
  void set_units(const network::AddressUnits& units);
  const network::AddressUnits& units() const { return units_; }

  /// Addresses remembered now (the shared budget not counted).
  std::size_t addresses() const { return addresses_.size(); }
  /// Networks remembered now (the shared budget not counted).
  std::size_t networks() const { return networks_.size(); }

private:
  /// Token buckets by key, at most `max_keys` of them, and one shared by the
  /// keys that find no place.
  class Table {
  public:
    explicit Table(std::size_t max_keys) : max_keys_(max_keys) {}
    /// The bucket of `key`, made full (burst, per minute) when it is new, or
    /// the shared one when there is no place for it.
    network::TokenBucket& bucket(const std::string& key, std::int64_t now_ms, std::int64_t burst,
                                 std::int64_t per_minute);
    /// The bucket of `key` if it is remembered.
    network::TokenBucket* find(const std::string& key);
    void clear();
    std::size_t size() const { return buckets_.size(); }

  private:
    /// Forgets the keys whose buckets are full again.
    void forget_refilled(std::int64_t now_ms);

    std::size_t max_keys_;
    std::unordered_map<std::string, network::TokenBucket> buckets_;
    // Made full when first needed.
    std::optional<network::TokenBucket> shared_;
  };

  std::int32_t capacity_ = 0;
  network::AddressUnits units_;
  Table addresses_{max_registering_addresses};
  Table networks_{max_registering_networks};
};

}  // namespace game
