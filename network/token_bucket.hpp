#pragma once

#include <cstdint>
#include <functional>

namespace network {

/// Milliseconds of a monotonic clock; the server's rate limits take their time
/// from one of these so that tests can move time by hand.
using MillisecondsClock = std::function<std::int64_t()>;
std::int64_t steady_milliseconds();

/// A token bucket: it holds up to `burst` tokens, gains `rate_per_second`
/// tokens a second, and each event that is let through takes one. Times are
/// milliseconds given by the caller; the arithmetic is exact (thousandths of
/// a token), so a bucket never lets through more than it was given.
class TokenBucket {
public:
  /// A full bucket at `now_ms`.
  TokenBucket(std::int64_t rate_per_second, std::int64_t burst, std::int64_t now_ms);

  /// Takes one token when there is one; false (and nothing taken) otherwise.
  bool take(std::int64_t now_ms);
  /// Whether a token is there at `now_ms`, without taking it.
  bool has_token(std::int64_t now_ms);
  /// True when the bucket has refilled to its burst by `now_ms`: it then
  /// behaves as a new one would.
  bool full(std::int64_t now_ms);
  /// Milliseconds an empty bucket takes to refill to its burst.
  std::int64_t refill_ms() const;

private:
  void refill(std::int64_t now_ms);

  std::int64_t rate_per_second_;
  std::int64_t capacity_milli_;
  std::int64_t tokens_milli_;
  std::int64_t last_ms_;
};

}  // namespace network
