// The status limiter, with times given by hand.

#include "network/status_limiter.hpp"

#include <algorithm>
#include <functional>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

namespace network_test {
namespace {

constexpr std::uint64_t seed = 0x5eed;

int answers(network::StatusLimiter& limiter, std::uint32_t source, std::int64_t at_ms, int queries) {
  int n = 0;
  for (int i = 0; i < queries; ++i) n += limiter.allow(source, at_ms);
  return n;
}

// Host `host` of the /24 prefix number `prefix` (10.0.0.0/24, 10.0.1.0/24, ...).
std::uint32_t address(std::uint32_t prefix, std::uint32_t host) { return ((0x0A0000u + prefix) << 8) | host; }

constexpr std::uint32_t browser = 0xC0000207;  // 192.0.2.7, a prefix of its own

TEST(StatusLimiter, PerSourceBurstAndRateOthersUnaffected) {
  network::StatusLimiter limiter(seed);
  const std::uint32_t flooder = 0x0A000001;
  const std::uint32_t neighbour = 0x0A000002;
  EXPECT_EQ(answers(limiter, flooder, 0, 1000), network::status_answer_burst_per_source);
  EXPECT_EQ(answers(limiter, neighbour, 0, 1), 1);
  EXPECT_EQ(answers(limiter, flooder, 1000, 1000), network::status_answers_per_source_per_second);
  // A browser that polls every few seconds is always answered, flood or not.
  for (std::int64_t at = 1000; at < 600'000; at += 3000) {
    SCOPED_TRACE(at);
    answers(limiter, flooder, at, 100);
    EXPECT_EQ(answers(limiter, neighbour, at, 1), 1);
  }
}

TEST(StatusLimiter, OnePrefixSharesOneBucket) {
  network::StatusLimiter limiter(seed);
  // 250 sources of one /24, each well within its own bucket.
  int total = 0;
  for (std::uint32_t host = 1; host <= 250; ++host) total += answers(limiter, address(0, host), 0, 5);
  EXPECT_EQ(total, network::status_answer_burst_per_prefix);
  EXPECT_EQ(answers(limiter, address(1, 1), 0, 1), 1) << "the next prefix has its own bucket";
  total = 0;
  for (std::uint32_t host = 1; host <= 250; ++host) total += answers(limiter, address(0, host), 1000, 5);
  EXPECT_EQ(total, network::status_answers_per_prefix_per_second);
}

TEST(StatusLimiter, SharedBudgetAndReserveBoundTheTotal) {
  network::StatusLimiter limiter(seed);
  // New sources in prefixes of their own are all quiet: they take the shared
  // budget and then the reserve, and not one answer more.
  int total = 0;
  for (std::uint32_t i = 0; i < 10'000; ++i) total += answers(limiter, address(i, 1), 0, 1);
  EXPECT_EQ(total, network::status_answer_burst_in_all);
  total = 0;
  for (std::uint32_t i = 10'000; i < 20'000; ++i) total += answers(limiter, address(i, 1), 1000, 1);
  EXPECT_EQ(total, network::status_answers_in_all_per_second);
}

TEST(StatusLimiter, FloodingSourcesLeaveTheReserveToQuietOnes) {
  network::StatusLimiter limiter(seed);
  // 4000 sources in as many prefixes, each asking 20 times a second for 20 s.
  std::int64_t flood_answers_late = 0;
  for (std::int64_t t = 0; t < 20'000; t += 50) {
    for (std::uint32_t i = 0; i < 4000; ++i) {
      const bool answered = limiter.allow(address(i, 1), t);
      if (t >= 10'000) flood_answers_late += answered;
    }
  }
  // Once every flooder has asked more than a browser would, only the shared
  // budget serves them ...
  EXPECT_LE(flood_answers_late, network::status_answers_per_second * 10);
  // ... and the reserve is whole for the browsers that all ask at once, 50 ms
  // after the flood's last round, besides what the shared budget earned since.
  int browsers = 0;
  for (std::uint32_t i = 0; i < 2000; ++i) browsers += answers(limiter, 0xC0000007u + (i << 8), 20'000, 1);
  EXPECT_EQ(browsers, network::status_reserve_burst + network::status_answers_per_second * 50 / 1000);
}

/// A quiet browser among flooding sources, simulated one millisecond at a
/// time: every flooding source asks status_answers_per_source_per_second times
/// a second, spread over the second or all at once, at a random phase; the
/// browser asks once a second.
struct Flood {
  const char* name;
  int sources;
  int prefixes;
  bool bursts;
};

struct FloodOutcome {
  int browser_asked = 0;
  int browser_answered = 0;
  bool total_within_bound = true;
};

FloodOutcome run_flood(network::StatusLimiter& limiter, const Flood& flood, std::int64_t duration_ms) {
  constexpr std::int64_t browser_period_ms = 1000;
  std::mt19937 random(7);
  const int cycle_ms = flood.bursts ? 1000 : 1000 / network::status_answers_per_source_per_second;
  const int per_turn = flood.bursts ? network::status_answers_per_source_per_second : 1;
  std::vector<std::vector<std::uint32_t>> turns(cycle_ms);
  for (int i = 0; i < flood.sources; ++i) {
    const auto source = address(static_cast<std::uint32_t>(i % flood.prefixes),
                                static_cast<std::uint32_t>(i / flood.prefixes % 254 + 1));
    turns[random() % cycle_ms].push_back(source);
  }
  const std::int64_t browser_phase_ms = random() % browser_period_ms;
  FloodOutcome outcome;
  std::int64_t total = 0;
  for (std::int64_t t = 0; t < duration_ms; ++t) {
    std::vector<std::uint32_t> turn = turns[t % cycle_ms];
    const bool browser_asks = t % browser_period_ms == browser_phase_ms;
    if (browser_asks) turn.push_back(browser);
    std::shuffle(turn.begin(), turn.end(), random);
    for (const std::uint32_t source : turn) {
      const bool from_browser = source == browser;
      for (int q = 0; q < (from_browser ? 1 : per_turn); ++q) {
        const bool answered = limiter.allow(source, t);
        total += answered;
        if (from_browser) {
          ++outcome.browser_asked;
          outcome.browser_answered += answered;
        }
      }
    }
    if (total > network::status_answer_burst_in_all + network::status_answers_in_all_per_second * t / 1000)
      outcome.total_within_bound = false;
  }
  return outcome;
}

TEST(StatusLimiter, QuietBrowserIsAnsweredDuringFloods) {
  // Before the prefix buckets and the reserve, a browser got from 0 % to a
  // third of its answers in these floods.
  const Flood floods[] = {
      {"one source", 1, 1, false},
      {"100 sources in one /24", 100, 1, false},
      {"100 sources in 100 /24s", 100, 100, false},
      {"1000 sources in 4 /24s", 1000, 4, false},
      {"1000 sources in 1000 /24s", 1000, 1000, false},
      {"4000 sources in 16 /24s", 4000, 16, false},
      {"4000 sources in 4000 /24s", 4000, 4000, false},
      {"1000 sources in 1000 /24s, in bursts", 1000, 1000, true},
      {"4000 sources in 4000 /24s, in bursts", 4000, 4000, true},
  };
  for (const auto& flood : floods) {
    SCOPED_TRACE(flood.name);
    network::StatusLimiter limiter(seed);
    const FloodOutcome outcome = run_flood(limiter, flood, 30'000);
    ASSERT_EQ(outcome.browser_asked, 30);
    // At least 29 of its 30 polls; the simulation answers all of them.
    EXPECT_GE(outcome.browser_answered, 29);
    EXPECT_TRUE(outcome.total_within_bound);
    EXPECT_LE(limiter.sources(), network::max_status_sources);
    EXPECT_LE(limiter.prefixes(), network::max_status_prefixes);
  }
}

TEST(StatusLimiter, ForgedFloodNeitherGrowsTheTablesNorRefillsAVictim) {
  network::StatusLimiter limiter(seed);
  std::mt19937 random(11);
  const std::uint32_t victim = 0xC6336401;  // 198.51.100.1
  std::int64_t victim_answers = 0;
  std::int64_t total = 0;
  // For 45 s, two forged sources a millisecond from all over the address
  // space, more than the table holds but fewer than the budget answers, and
  // a stream of queries that claim to come from the victim.
  constexpr std::int64_t duration_ms = 45'000;
  for (std::int64_t t = 0; t < duration_ms; ++t) {
    for (int i = 0; i < 2; ++i) total += limiter.allow(static_cast<std::uint32_t>(random()), t);
    victim_answers += answers(limiter, victim, t, 2);
    ASSERT_LE(limiter.sources(), network::max_status_sources);
    ASSERT_LE(limiter.prefixes(), network::max_status_prefixes);
  }
  EXPECT_GT(limiter.sources(), network::max_status_sources * 99 / 100) << "the flood crowded the table";
  EXPECT_LE(victim_answers, network::status_answer_burst_per_source +
                                network::status_answers_per_source_per_second * duration_ms / 1000);
  EXPECT_LE(total + victim_answers,
            network::status_answer_burst_in_all + network::status_answers_in_all_per_second * duration_ms / 1000);
  // Once the flood is over, newcomers are answered again.
  EXPECT_EQ(answers(limiter, browser, duration_ms + 2000, 1), 1);
}

// An IPv6 host holds a /64 and a site a /48: every address of one /64 is
// one source, every /64 of one /48 one prefix, whatever the host picks.
TEST(StatusLimiter, Ipv6SourcesCountByTheirBlocks) {
  const network::AddressUnits units;
  const auto v6 = [](std::uint32_t site, std::uint32_t subnet, std::uint32_t host) {
    boost::asio::ip::address_v6::bytes_type bytes{};
    bytes[0] = 0x20;
    bytes[1] = 0x01;
    bytes[2] = 0x0d;
    bytes[3] = 0xb8;
    bytes[4] = static_cast<unsigned char>(site);
    bytes[7] = static_cast<unsigned char>(subnet);
    bytes[14] = static_cast<unsigned char>(host >> 8);
    bytes[15] = static_cast<unsigned char>(host);
    return boost::asio::ip::address(boost::asio::ip::address_v6(bytes));
  };
  struct Case {
    const char* what;
    // The address of query i, and the answers all of them get at time 0.
    std::function<boost::asio::ip::address(std::uint32_t)> source;
    int queries;
    std::int64_t answered;
  };
  const Case cases[] = {
      {"one address", [&](std::uint32_t) { return v6(1, 1, 1); }, 1000, network::status_answer_burst_per_source},
      {"a new address of one /64 each time", [&](std::uint32_t i) { return v6(1, 1, i + 1); }, 1000,
       network::status_answer_burst_per_source},
      {"a new /64 of one /48 each time", [&](std::uint32_t i) { return v6(1, i % 200, 1); }, 1000,
       network::status_answer_burst_per_prefix},
      {"a /48 each, within the per-source burst", [&](std::uint32_t i) { return v6(i, 1, 1); }, 200, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    network::StatusLimiter limiter(seed);
    std::int64_t answered = 0;
    for (int i = 0; i < c.queries; ++i) answered += limiter.allow(c.source(static_cast<std::uint32_t>(i)), units, 0);
    EXPECT_EQ(answered, c.answered);
  }
}

TEST(StatusLimiter, AnIpv4MappedSourceIsItsIpv4AddressAndTheUnitsAreASetting) {
  network::StatusLimiter limiter(seed);
  const auto mapped = boost::asio::ip::make_address("::ffff:192.0.2.7");
  EXPECT_EQ(answers(limiter, browser, 0, network::status_answer_burst_per_source),
            network::status_answer_burst_per_source);
  EXPECT_FALSE(limiter.allow(mapped, network::AddressUnits(), 0)) << "the IPv4 source's bucket is spent";

  // With /128 as the address, two addresses of one /64 are two sources.
  const network::AddressUnits whole{128, 48};
  network::StatusLimiter per_host(seed);
  const auto first = boost::asio::ip::make_address("2001:db8::1");
  const auto second = boost::asio::ip::make_address("2001:db8::2");
  for (int i = 0; i < network::status_answer_burst_per_source; ++i) ASSERT_TRUE(per_host.allow(first, whole, 0));
  EXPECT_FALSE(per_host.allow(first, whole, 0));
  EXPECT_TRUE(per_host.allow(second, whole, 0));
}

}  // namespace
}  // namespace network_test
