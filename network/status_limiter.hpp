#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "network/address_key.hpp"
#include "network/token_bucket.hpp"

namespace network {

/// Status answers one source address (an IPv4 address, or the IPv6 block
/// that AddressUnits counts as one address) may get: a burst, then a steady rate.
/// A browser that polls every few seconds never comes near it.
constexpr std::int64_t status_answers_per_source_per_second = 20;
constexpr std::int64_t status_answer_burst_per_source = 40;
/// Status answers the sources of one prefix (an IPv4 /24, an IPv6 /48 by
/// default) may get between them, so
/// that a flood has to come from many prefixes to take the shared budget:
/// five sources at their full rate, or hundreds of browsers.
constexpr int status_prefix_bits = AddressUnits::ipv4_prefix_bits;
constexpr std::int64_t status_answers_per_prefix_per_second = 100;
constexpr std::int64_t status_answer_burst_per_prefix = 200;
/// Status answers the whole server gives from its shared budget.
constexpr std::int64_t status_answers_per_second = 2000;
constexpr std::int64_t status_answer_burst = 4000;
/// Answers kept for quiet sources, given when the shared budget is spent. A
/// source is quiet when it has had no answer in the last status_quiet_ms
/// and asks no more than a browser does: on average once per
/// status_quiet_query_interval_ms, status_quiet_query_burst at once. A
/// flooding source is never quiet, so a flood has to come from many sources
/// that each ask as rarely as a browser to take these too.
constexpr std::int64_t status_reserve_answers_per_second = 1000;
constexpr std::int64_t status_reserve_burst = 1000;
constexpr std::int64_t status_quiet_ms = 500;
constexpr std::int64_t status_quiet_query_interval_ms = 500;
constexpr std::int64_t status_quiet_query_burst = 4;
/// The meter of a source's queries holds this much time of them: a source
/// that asked more has to be silent for most of it to be quiet again, so a
/// flood sent in bursts with pauses between them never is.
constexpr std::int64_t status_query_memory_ms = 10'000;
/// A source that asked or was answered within this time keeps its slot while
/// its set has busier ones to give up, so that a browser that polls now and
/// then is still known as quiet between its polls while a flood crowds the
/// table.
constexpr std::int64_t status_remember_ms = 30'000;
/// What the server answers at most, whatever the sources: 3000 answers of 74
/// bytes a second, about 2.8 Mbit/s on the wire with their headers and a few
/// percent of the loop's time.
constexpr std::int64_t status_answers_in_all_per_second = status_answers_per_second + status_reserve_answers_per_second;
constexpr std::int64_t status_answer_burst_in_all = status_answer_burst + status_reserve_burst;
/// Sources and prefixes the limiter remembers at once, in fixed tables of
/// sets of status_table_ways slots (1.75 MiB and 640 KiB: a slot holds a
/// key of either family). A source must keep its
/// slot only while its bucket refills or it had an answer lately: at most the
/// answers of the last two seconds and a burst, some 11000, a third of the
/// slots. Other sources give up their slots to newcomers, so a forged flood
/// can neither grow the tables nor make a victim's bucket forgotten.
constexpr std::size_t status_table_ways = 8;
constexpr std::size_t max_status_sources = 32768;
constexpr std::size_t max_status_prefixes = 16384;

/// Decides which status queries are answered, so that the UDP port can't be
/// used to send a forged source more bytes than it asked for, and so that a
/// browser is still answered while others flood: every answer takes a token
/// of its source and of its prefix, and one of the shared budget or, for
/// a quiet source when that budget is spent, of the reserve. Queries beyond
/// them are dropped without a word. Each query looks at one set of slots of
/// each table, whatever the number of sources. Runs on the network loop's
/// thread.
class StatusLimiter {
public:
  /// `seed` keys the tables' hash, so that nobody can pick sources that
  /// crowd one set; by default a random one.
  explicit StatusLimiter(std::uint64_t seed = random_seed());

  /// True when a query from `source` at `now_ms` (a steady clock) may be
  /// answered, its address and prefix counted by `units`; the answer is then
  /// counted.
  bool allow(const boost::asio::ip::address& source, const AddressUnits& units, std::int64_t now_ms) {
    return allow(AddressKey::address_of(source, units), AddressKey::prefix_of(source, units), now_ms);
  }
  /// The same for the IPv4 address `source` (host order).
  bool allow(std::uint32_t source, std::int64_t now_ms) {
    return allow(boost::asio::ip::address_v4(source), AddressUnits(), now_ms);
  }
  /// The same for a source counted under `source` and its prefix under `prefix`.
  bool allow(const AddressKey& source, const AddressKey& prefix, std::int64_t now_ms);

  /// Source addresses and prefixes that have held a slot (at most the tables' sizes).
  std::size_t sources() const { return sources_used_; }
  std::size_t prefixes() const { return prefixes_used_; }

  /// A seed from the system's random device.
  static std::uint64_t random_seed();

private:
  static constexpr std::int64_t long_ago = std::numeric_limits<std::int64_t>::min();

  /// One source address. Its buckets are kept as the times at which they
  /// will be full again (each event moves the time on by one token's
  /// interval): one number each instead of a TokenBucket's five. A slot
  /// whose source has neither asked nor had an answer for
  /// status_remember_ms is free for another address.
  struct SourceSlot {
    AddressKey address;
    bool used = false;
    std::int64_t full_at_ms = long_ago;
    std::int64_t last_answer_ms = long_ago;
    // The meter of its queries, answered or not.
    std::int64_t asked_until_ms = long_ago;
  };
  /// One prefix and its bucket.
  struct PrefixSlot {
    AddressKey prefix;
    bool used = false;
    std::int64_t full_at_ms = long_ago;
  };

  /// The slot of `address`, or a slot of its set given to it: a free one,
  /// else that of the source that asks most, whose meter the newcomer takes
  /// over; nullptr when every source of the set is still paced or had an
  /// answer lately, so that none is forgotten before it refills.
  SourceSlot* find_source(const AddressKey& address, std::int64_t now_ms);
  /// The slot of `prefix`, or the slot of its set whose bucket is fullest,
  /// given to it: a prefix forgotten early costs at most one burst.
  PrefixSlot* find_prefix(const AddressKey& prefix);

  std::uint64_t seed_;
  std::vector<SourceSlot> sources_;
  std::vector<PrefixSlot> prefixes_;
  std::size_t sources_used_ = 0;
  std::size_t prefixes_used_ = 0;
  // Made full at the first query, whose time starts the limiter's clock.
  std::optional<TokenBucket> shared_;
  std::optional<TokenBucket> reserve_;
};

}  // namespace network
