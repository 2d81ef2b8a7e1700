// The token bucket, with times given by hand in the units of its two kinds of
// users: milliseconds for rates per second, whole seconds for rare actions.

#include "network/token_bucket.hpp"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace network_test {
namespace {

TEST(TokenBucket, BurstThenRateNeverMore) {
  struct Step {
    std::int64_t at;
    int attempts;
    int let_through;
  };
  struct Case {
    const char* name;
    std::int64_t burst;
    std::int64_t tokens;
    std::int64_t period;
    std::int64_t start;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      // 20 a second (milliseconds), a burst of 40: the status answers of one source.
      {"the burst at once, then nothing", 40, 20, 1000, 0, {{0, 100, 40}, {0, 5, 0}}},
      {"one token each 50 ms at 20/s", 40, 20, 1000, 0, {{0, 40, 40}, {49, 1, 0}, {50, 1, 1}, {99, 1, 0}, {100, 3, 1}}},
      {"a pause refills up to the burst only", 40, 20, 1000, 0, {{0, 40, 40}, {60'000, 100, 40}}},
      {"fractions of a token add up", 1, 3, 1000, 0, {{0, 1, 1}, {333, 1, 0}, {334, 1, 1}}},
      {"zero tokens a period let the burst through once", 3, 0, 1000, 0, {{0, 5, 3}, {1'000'000, 5, 0}}},
      // 3 at once, then one every 5 s (whole seconds): a session's handshakes.
      {"burst of three, fourth refused", 3, 1, 5, 100, {{100, 4, 3}}},
      {"one token back after a whole period", 3, 1, 5, 100, {{100, 3, 3}, {104, 1, 0}, {105, 2, 1}}},
      {"refills to the burst, never beyond", 3, 1, 5, 100, {{100, 3, 3}, {200, 4, 3}}},
      {"a full bucket earns nothing while it waits", 3, 1, 5, 100, {{150, 3, 3}, {154, 1, 0}, {155, 1, 1}}},
      {"earned tokens keep their remainder", 3, 1, 5, 100, {{100, 3, 3}, {107, 1, 1}, {110, 2, 1}}},
      // A wall clock set back must not lock the bucket until it catches up.
      {"a clock that goes back refills nothing, then counts on", 3, 1, 5, 100,
       {{100, 3, 3}, {50, 1, 0}, {54, 1, 0}, {55, 1, 1}}},
      {"time going back and forth in milliseconds", 2, 10, 1000, 0,
       {{1000, 2, 2}, {500, 1, 0}, {599, 1, 0}, {600, 2, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    network::TokenBucket bucket(c.burst, c.tokens, c.period, c.start);
    for (const auto& step : c.steps) {
      SCOPED_TRACE(step.at);
      int passed = 0;
      for (int i = 0; i < step.attempts; ++i) passed += bucket.take(step.at);
      EXPECT_EQ(passed, step.let_through);
    }
  }
}

TEST(TokenBucket, FullOnceRefilled) {
  network::TokenBucket bucket(40, 20, 1000, 0);
  EXPECT_TRUE(bucket.full(0));
  EXPECT_TRUE(bucket.take(0));
  EXPECT_FALSE(bucket.full(0));
  EXPECT_FALSE(bucket.full(49));
  EXPECT_TRUE(bucket.full(50));
  EXPECT_EQ(bucket.refill_time(), 2000);
  EXPECT_EQ(network::TokenBucket(4, 1, 5, 0).refill_time(), 20);
  EXPECT_EQ(network::TokenBucket(3, 0, 1000, 0).refill_time(), 0);
}

TEST(TokenBucket, HasTokenTakesNothing) {
  network::TokenBucket bucket(1, 1, 10, 0);
  EXPECT_TRUE(bucket.has_token(0));
  EXPECT_TRUE(bucket.has_token(0));
  EXPECT_TRUE(bucket.take(0));
  EXPECT_FALSE(bucket.has_token(9));
  EXPECT_TRUE(bucket.has_token(10));
}

}  // namespace
}  // namespace network_test
