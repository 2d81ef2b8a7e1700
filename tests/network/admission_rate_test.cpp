#include "network/admission_rate.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

constexpr std::int64_t start_ms = 5'000'000;

int allowed(network::AdmissionRate& rate, const std::string& address, int tries, std::int64_t now_ms, int per_second) {
  int n = 0;
  for (int i = 0; i < tries; ++i) n += rate.allow(address, now_ms, per_second);
  return n;
}

TEST(AdmissionRate, OneSecondsWorthAtOnceThenTheRatePerAddress) {
  network::AdmissionRate rate;
  EXPECT_EQ(3, allowed(rate, "10.0.0.1", 10, start_ms, 3));
  // Another address has its own bucket.
  EXPECT_EQ(3, allowed(rate, "10.0.0.2", 10, start_ms, 3));
  // A third of a second brings one more.
  EXPECT_EQ(0, allowed(rate, "10.0.0.1", 1, start_ms + 332, 3));
  EXPECT_EQ(1, allowed(rate, "10.0.0.1", 5, start_ms + 334, 3));
  EXPECT_EQ(3, allowed(rate, "10.0.0.1", 10, start_ms + 2'000, 3));
}

TEST(AdmissionRate, ForgettingAndANewBoundStartAfresh) {
  struct Case {
    const char* name;
    void (*between)(network::AdmissionRate&);
    int per_second_after;
    int expected_after;
  };
  const Case cases[] = {
      {"room no longer full", [](network::AdmissionRate& r) { r.forget(); }, 2, 2},
      {"a reload changes the bound", [](network::AdmissionRate&) {}, 4, 4},
      {"same bound: still empty", [](network::AdmissionRate&) {}, 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    network::AdmissionRate rate;
    EXPECT_EQ(2, allowed(rate, "10.0.0.1", 5, start_ms, 2));
    c.between(rate);
    EXPECT_EQ(c.expected_after, allowed(rate, "10.0.0.1", 5, start_ms, c.per_second_after));
  }
}

TEST(AdmissionRate, ZeroOrLessLetsNoneThrough) {
  network::AdmissionRate rate;
  EXPECT_EQ(0, allowed(rate, "10.0.0.1", 3, start_ms, 0));
  EXPECT_EQ(0, allowed(rate, "10.0.0.1", 3, start_ms, -5));
  EXPECT_FALSE(rate.may_allow("10.0.0.1", start_ms, 0));
}

TEST(AdmissionRate, MayAllowForeseesAllowWithoutCounting) {
  network::AdmissionRate rate;
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(rate.may_allow("10.0.0.1", start_ms, 2));
  EXPECT_EQ(2, allowed(rate, "10.0.0.1", 5, start_ms, 2));
  EXPECT_FALSE(rate.may_allow("10.0.0.1", start_ms, 2));
  EXPECT_TRUE(rate.may_allow("10.0.0.2", start_ms, 2));
  // A new bound starts afresh, as allow() would.
  EXPECT_TRUE(rate.may_allow("10.0.0.1", start_ms, 3));
  EXPECT_TRUE(rate.may_allow("10.0.0.1", start_ms + 500, 2));
}

TEST(AdmissionRate, TheTableOfAddressesIsBounded) {
  network::AdmissionRate rate;
  for (std::size_t i = 0; i < network::max_full_room_addresses; ++i) {
    rate.allow("a" + std::to_string(i), start_ms, 1);
  }
  EXPECT_EQ(network::max_full_room_addresses, rate.addresses());
  // Every bucket is still empty: a new address waits for room.
  EXPECT_FALSE(rate.allow("new", start_ms + 500, 1));
  // Refilled, but the table was looked through less than a second ago.
  EXPECT_FALSE(rate.allow("new", start_ms + 1'000, 1));
  // Refilled buckets are forgotten, which makes room.
  EXPECT_TRUE(rate.allow("new", start_ms + 1'500, 1));
  EXPECT_EQ(1u, rate.addresses());
}

}  // namespace
