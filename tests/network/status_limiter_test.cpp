// The status limiter, with times given by hand.

#include "network/status_limiter.hpp"

#include <cstdint>

#include <gtest/gtest.h>

namespace network_test {
namespace {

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
    answers(limiter, flooder, at, 100);
    EXPECT_EQ(answers(limiter, browser, at, 1), 1);
  }
}

TEST(StatusLimiter, TotalBoundsManySources) {
  network::StatusLimiter limiter;
  int total = 0;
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
  for (std::size_t i = 0; i < network::max_status_sources; ++i, now += 1) limiter.allow(next++, now);
  EXPECT_EQ(limiter.sources(), network::max_status_sources);
  for (int i = 0; i < 10'000; ++i) limiter.allow(next++, now);
  EXPECT_EQ(limiter.sources(), network::max_status_sources);
  EXPECT_FALSE(limiter.allow(next++, now));
  // Once the remembered sources have refilled they are forgotten and new ones
  // are answered again.
  now += 2000;
  EXPECT_TRUE(limiter.allow(next++, now));
  EXPECT_EQ(limiter.sources(), 1u);
}

}  // namespace
}  // namespace network_test
