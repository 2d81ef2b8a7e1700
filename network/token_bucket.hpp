#pragma once

#include <cstdint>

namespace network {

/// A token bucket: each event let through takes one token, and the bucket
/// earns them back at a steady rate up to a burst. Times are readings of the
/// caller's clock in whatever unit it counts (seconds, milliseconds), so a
/// test moves time by hand. The arithmetic is exact, in fractions of a token,
/// so a bucket never lets through more than it was given.
class TokenBucket {
public:
  /// Up to `burst` tokens; `tokens` more every `period` of the caller's clock.
  /// Starts full at `now`. A `burst` or `tokens` below 0 counts as 0 (a bucket
  /// of 0 tokens per period lets its burst through once), a `period` below 1 as 1.
  TokenBucket(std::int64_t burst, std::int64_t tokens, std::int64_t period, std::int64_t now);

  /// Takes one token when there is one at `now`; false (and nothing taken) otherwise.
  bool take(std::int64_t now);
  /// Whether a token is there at `now`, without taking it.
  bool has_token(std::int64_t now);
  /// Puts back one token taken for an event that turned out to cost nothing,
  /// up to the burst.
  void give_back(std::int64_t now);
  /// True when the bucket has refilled to its burst by `now`: it then behaves
  /// as a new one would.
  bool full(std::int64_t now);
  /// Time, in the caller's unit, that an empty bucket takes to refill to its
  /// burst; 0 when it never earns tokens.
  std::int64_t refill_time() const;

  /// The level (in tokens times the period) and the time of the last refill,
  /// to carry the bucket over to another clock.
  std::int64_t level() const { return level_; }
  std::int64_t last() const { return last_; }
  /// Puts the bucket at `level` (bounded by its burst) as of `last`.
  void restore(std::int64_t level, std::int64_t last);

private:
  void refill(std::int64_t now);

  // One token is `period_` units of level; each unit of time brings `tokens_`.
  std::int64_t tokens_;
  std::int64_t period_;
  std::int64_t capacity_;
  std::int64_t level_;
  std::int64_t last_;
};

}  // namespace network
