#include "network/status_limiter.hpp"

#include <algorithm>
#include <random>

#include "network/clock.hpp"

namespace network {

namespace {

/// A bucket kept as the time at which it is full again: each event moves that
/// time on by `interval_ms`, and it holds `burst` events.
struct Pace {
  std::int64_t interval_ms;
  std::int64_t burst;
};

constexpr Pace source_pace{milliseconds_per_second / status_answers_per_source_per_second,
                           status_answer_burst_per_source};
constexpr Pace prefix_pace{milliseconds_per_second / status_answers_per_prefix_per_second,
                           status_answer_burst_per_prefix};
constexpr Pace quiet_query_pace{status_quiet_query_interval_ms, status_quiet_query_burst};
static_assert(milliseconds_per_second % status_answers_per_source_per_second == 0 &&
                  milliseconds_per_second % status_answers_per_prefix_per_second == 0,
              "a bucket's interval is a whole number of milliseconds");
static_assert(status_answer_burst_per_source >= 1 && status_answer_burst_per_prefix >= 1 &&
                  status_quiet_query_burst >= 1,
              "a bucket holds one event");
static_assert(status_query_memory_ms >= status_quiet_query_burst * status_quiet_query_interval_ms,
              "the query meter holds a quiet source's burst");

constexpr std::size_t source_sets = max_status_sources / status_table_ways;
constexpr std::size_t prefix_sets = max_status_prefixes / status_table_ways;
static_assert(source_sets * status_table_ways == max_status_sources &&
                  prefix_sets * status_table_ways == max_status_prefixes,
              "a table is whole sets");
static_assert((source_sets & (source_sets - 1)) == 0 && (prefix_sets & (prefix_sets - 1)) == 0,
              "a table has a power of two of sets");

// There is room while the bucket is at most burst - 1 intervals short of full.
bool has_room(std::int64_t full_at_ms, const Pace& pace, std::int64_t now_ms) {
  return full_at_ms <= now_ms + (pace.burst - 1) * pace.interval_ms;
}

void take(std::int64_t& full_at_ms, const Pace& pace, std::int64_t now_ms) {
  full_at_ms = std::max(full_at_ms, now_ms) + pace.interval_ms;
}

// The meter of a source's queries: each moves its full time on by one
// interval, up to status_query_memory_ms ahead, so a source that flooded has
// to be silent for most of that before it asks as little as a browser again.
void count_query(std::int64_t& asked_until_ms, std::int64_t now_ms) {
  take(asked_until_ms, quiet_query_pace, now_ms);
  asked_until_ms = std::min(asked_until_ms, now_ms + status_query_memory_ms);
}

// The set of `key`, by its digest keyed with the seed.
std::size_t set_of(const AddressKey& key, std::uint64_t seed, std::size_t sets) {
  return static_cast<std::size_t>(key.digest(seed) & (sets - 1));
}

// Keys the prefix table's hash apart from the source table's.
constexpr std::uint64_t prefix_seed_salt = 0x9e3779b97f4a7c15ULL;

}  // namespace

StatusLimiter::StatusLimiter(std::uint64_t seed)
    : seed_(seed), sources_(max_status_sources), prefixes_(max_status_prefixes) {}

std::uint64_t StatusLimiter::random_seed() {
  std::random_device device;
  return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

StatusLimiter::SourceSlot* StatusLimiter::find_source(const AddressKey& address, std::int64_t now_ms) {
  SourceSlot* const set = &sources_[set_of(address, seed_, source_sets) * status_table_ways];
  SourceSlot* free = nullptr;
  SourceSlot* busiest = nullptr;
  for (std::size_t way = 0; way < status_table_ways; ++way) {
    SourceSlot& slot = set[way];
    if (slot.used && slot.address == address) return &slot;
    // Paced, or answered lately: forgetting it would hand it a fresh burst.
    if (slot.full_at_ms > now_ms || slot.last_answer_ms > now_ms - status_quiet_ms) continue;
    const std::int64_t forgotten_before_ms = now_ms - status_remember_ms;
    if (slot.asked_until_ms <= forgotten_before_ms && slot.last_answer_ms <= forgotten_before_ms) {
      if (free == nullptr) free = &slot;
    } else if (busiest == nullptr || slot.asked_until_ms > busiest->asked_until_ms) {
      busiest = &slot;
    }
  }
  if (free != nullptr) {
    if (!free->used) ++sources_used_;
    *free = SourceSlot{address, true, long_ago, long_ago, long_ago};
    return free;
  }
  if (busiest == nullptr) return nullptr;
  // In a set crowded with sources that ask a lot, the newcomer takes the slot
  // of the one that asks most, and as much of its meter as a browser's burst:
  // sources that push each other out don't come back quiet, and a browser
  // that finds its set crowded is quiet again after one poll.
  const std::int64_t asked_until_ms =
      std::min(busiest->asked_until_ms, now_ms + quiet_query_pace.burst * quiet_query_pace.interval_ms);
  *busiest = SourceSlot{address, true, long_ago, long_ago, asked_until_ms};
  return busiest;
}

StatusLimiter::PrefixSlot* StatusLimiter::find_prefix(const AddressKey& prefix) {
  PrefixSlot* const set = &prefixes_[set_of(prefix, seed_ ^ prefix_seed_salt, prefix_sets) * status_table_ways];
  PrefixSlot* fullest = set;
  for (std::size_t way = 0; way < status_table_ways; ++way) {
    PrefixSlot& slot = set[way];
    if (slot.used && slot.prefix == prefix) return &slot;
    if (slot.full_at_ms < fullest->full_at_ms) fullest = &slot;
  }
  if (!fullest->used) ++prefixes_used_;
  *fullest = PrefixSlot{prefix, true, long_ago};
  return fullest;
}

bool StatusLimiter::allow(const AddressKey& source, const AddressKey& prefix_key, std::int64_t now_ms) {
  if (!shared_) {
    shared_.emplace(status_answer_burst, status_answers_per_second, milliseconds_per_second, now_ms);
    reserve_.emplace(status_reserve_burst, status_reserve_answers_per_second, milliseconds_per_second, now_ms);
  }
  SourceSlot* const from = find_source(source, now_ms);
  if (from == nullptr) return false;
  const bool quiet =
      from->last_answer_ms <= now_ms - status_quiet_ms && has_room(from->asked_until_ms, quiet_query_pace, now_ms);
  count_query(from->asked_until_ms, now_ms);
  if (!has_room(from->full_at_ms, source_pace, now_ms)) return false;
  PrefixSlot* const prefix = find_prefix(prefix_key);
  if (!has_room(prefix->full_at_ms, prefix_pace, now_ms)) return false;
  if (!shared_->take(now_ms) && !(quiet && reserve_->take(now_ms))) return false;
  take(from->full_at_ms, source_pace, now_ms);
  take(prefix->full_at_ms, prefix_pace, now_ms);
  from->last_answer_ms = now_ms;
  return true;
}

}  // namespace network
