// The token bucket and the status limiter, with times given by hand.

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "network/status_limiter.hpp"
#include "network/token_bucket.hpp"

namespace network_test {
namespace {

// Each case replays its steps in order against a fresh bucket, so a step depends on what the
// earlier ones spent.
TEST(TokenBucket, BurstThenRateNeverMore) {
  struct Step {
    // Absolute time in ms on the scale where the bucket starts at 0, not a delay since the
    // previous step.
    std::int64_t at_ms;
    int attempts;
    int let_through;
  };
  struct Case {
    const char* name;
    std::int64_t rate;
    std::int64_t burst;
    std::vector<Step> steps;
  };
  // At 3 tokens a second, 333 ms earn 0.999 of a token and are refused, while 334 ms earn 1.002
  // and pass. In the going-back case, 1099 is 99 ms after 1000 and earns 0.99; had the step at 500
  // moved the reference time back, it would pass.
  const Case cases[] = {
      {"the burst at once, then nothing", 20, 40, {{0, 100, 40}, {0, 5, 0}}},
      {"one token each 50 ms at 20/s", 20, 40, {{0, 40, 40}, {49, 1, 0}, {50, 1, 1}, {99, 1, 0}, {100, 3, 1}}},
      {"a pause refills up to the burst only", 20, 40, {{0, 40, 40}, {60'000, 100, 40}}},
      {"fractions of a token add up", 3, 1, {{0, 1, 1}, {333, 1, 0}, {334, 1, 1}}},
      {"time going back adds nothing", 10, 2, {{1000, 2, 2}, {500, 1, 0}, {1099, 1, 0}, {1100, 1, 1}}},
      {"a zero rate lets the burst through once", 0, 3, {{0, 5, 3}, {1'000'000, 5, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    network::TokenBucket bucket(c.rate, c.burst, 0);
    for (const auto& step : c.steps) {
      SCOPED_TRACE(step.at_ms);
      int passed = 0;
      // Every attempt of a step has the same time, so nothing refills between them and the sum is
      // what the bucket held, up to `attempts`.
      for (int i = 0; i < step.attempts; ++i) passed += bucket.take(step.at_ms);
      EXPECT_EQ(passed, step.let_through);
    }
  }
}

TEST(TokenBucket, FullOnceRefilled) {
  network::TokenBucket bucket(20, 40, 0);
  EXPECT_TRUE(bucket.full(0));
  EXPECT_TRUE(bucket.take(0));
  EXPECT_FALSE(bucket.full(0));
  EXPECT_FALSE(bucket.full(49));
  EXPECT_TRUE(bucket.full(50));
  // An empty bucket of 40 at 20 tokens a second needs 2 s.
  EXPECT_EQ(bucket.refill_ms(), 2000);
}

int answers(network::StatusLimiter& limiter, std::uint32_t source, std::int64_t at_ms, int queries) {
  int n = 0;
  for (int i = 0; i < queries; ++i) n += limiter.allow(source, at_ms);
  return n;
}

TEST(StatusLimiter, PerSourceBurstAndRateOthersUnaffected) {
  network::StatusLimiter limiter;
  const std::uint32_t flooder = 0x0A000001;
  const std::uint32_t browser = 0x0A000002;
  EXPECT_EQ(answers(limiter, flooder, 0, 1000), network::status_answer_burst_per_source);
  EXPECT_EQ(answers(limiter, browser, 0, 1), 1);
  EXPECT_EQ(answers(limiter, flooder, 1000, 1000), network::status_answers_per_source_per_second);
  // A browser that polls every few seconds is always answered, flood or not.
  for (std::int64_t at = 1000; at < 600'000; at += 3000) {
    SCOPED_TRACE(at);
    // The flood goes first in each round, so the browser's query meets whatever the flooder has
    // left of the shared limit.
    answers(limiter, flooder, at, 100);
    EXPECT_EQ(answers(limiter, browser, at, 1), 1);
  }
}

TEST(StatusLimiter, TotalBoundsManySources) {
  network::StatusLimiter limiter;
  int total = 0;
  // Five queries from each of 1000 sources: no source asks much, so the bound reached is the one
  // shared by all.
  for (std::uint32_t source = 1; source <= 1000; ++source) total += answers(limiter, source, 0, 5);
  EXPECT_EQ(total, network::status_answer_burst);
  total = 0;
  for (std::uint32_t source = 1; source <= 1000; ++source) total += answers(limiter, source, 1000, 5);
  EXPECT_EQ(total, network::status_answers_per_second);
}

TEST(StatusLimiter, ForgedSourcesCannotGrowTheTable) {
  network::StatusLimiter limiter;
  std::int64_t now = 0;
  // Forged sources, one query each, spread so that the total bucket keeps up.
  std::uint32_t next = 1;
  // One new source per millisecond, exactly as many as the table holds.
  for (std::size_t i = 0; i < network::max_status_sources; ++i, now += 1) limiter.allow(next++, now);
  EXPECT_EQ(limiter.sources(), network::max_status_sources);
  for (int i = 0; i < 10'000; ++i) limiter.allow(next++, now);
  EXPECT_EQ(limiter.sources(), network::max_status_sources);
  EXPECT_FALSE(limiter.allow(next++, now));
  // Once the remembered sources have refilled they are forgotten and new ones
  // are answered again.
  now += 2000;
  EXPECT_TRUE(limiter.allow(next++, now));
  // The call cleared out every refilled entry, not just one to make room, and then added the
  // newcomer.
  EXPECT_EQ(limiter.sources(), 1u);
}

}  // namespace
}  // namespace network_test
