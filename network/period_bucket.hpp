#pragma once

#include <cstdint>

namespace network {

/// A token bucket for rare, costly actions: allows bursts of up to
/// `capacity` actions and then one action per `seconds_per_token` whole
/// seconds (TokenBucket counts whole tokens per second instead). Times are whole seconds given by the caller, so
/// a test moves time by hand; a clock that goes back refills nothing.
class PeriodBucket {
public:
  /// Starts full at `now_seconds`. `capacity` and `seconds_per_token` are at least 1.
  PeriodBucket(std::int64_t capacity, std::int64_t seconds_per_token, std::int64_t now_seconds);

  /// Takes one token and returns true, or returns false when none is left.
  bool take(std::int64_t now_seconds);

private:
  void refill(std::int64_t now_seconds);

  std::int64_t capacity_;
  std::int64_t seconds_per_token_;
  std::int64_t tokens_;
  std::int64_t last_refill_seconds_;
};

}  // namespace network
