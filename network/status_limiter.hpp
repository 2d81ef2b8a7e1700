#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "network/token_bucket.hpp"

namespace network {

/// Status answers one source address may get: a burst, then a steady rate.
/// A browser that polls every few seconds never comes near it.
constexpr std::int64_t status_answers_per_source_per_second = 20;
constexpr std::int64_t status_answer_burst_per_source = 40;
/// Status answers the whole server gives, whatever the sources.
constexpr std::int64_t status_answers_per_second = 1000;
constexpr std::int64_t status_answer_burst = 2000;
/// Source addresses the limiter remembers at once. A source whose bucket has
/// refilled is forgotten, as a new one would be the same, so only the sources
/// of the last few seconds take room; sources are cheap to forge, so the table
/// has a hard bound.
constexpr std::size_t max_status_sources = 4096;

/// Decides which status queries are answered, so that the UDP port can't be
/// used to send a forged source more bytes than it asked for: a token bucket
/// per source address and one for all of them. Queries beyond them are
/// dropped without a word. Runs on the network loop's thread.
class StatusLimiter {
public:
  /// True when a query from the IPv4 address `source` (host order) at
  /// `now_ms` may be answered; the answer is then counted.
  bool allow(std::uint32_t source, std::int64_t now_ms);

  /// Source addresses remembered now.
  std::size_t sources() const { return sources_.size(); }

private:
  /// Forgets the sources whose buckets are full; at most once per refill time,
  /// so a flood of new sources can't make every query walk the table.
  void forget_idle_sources(std::int64_t now_ms);

  std::unordered_map<std::uint32_t, TokenBucket> sources_;
  // Made full at the first query, whose time starts the limiter's clock.
  std::optional<TokenBucket> total_;
  std::int64_t last_sweep_ms_ = 0;
};

}  // namespace network
