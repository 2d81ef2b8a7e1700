#include "game/registration_budget.hpp"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace {

using game::RegistrationBudget;

constexpr std::int64_t minute_ms = 60 * 1000;
constexpr std::int32_t default_capacity = 20;

// Accounts that `address` may register at `now_ms`, taking them all.
int take_all(RegistrationBudget& budget, const std::string& address, std::int64_t now_ms,
             std::int32_t capacity = default_capacity) {
  int taken = 0;
  while (taken <= 100000 && budget.take(address, now_ms, capacity)) ++taken;
  return taken;
}

TEST(RegistrationBudgetTest, TheBudgetOfAnAddressGrowsWithTheRoomAboveItsFloor) {
  const struct {
    std::int32_t capacity;
    std::int64_t burst;
    std::int64_t per_minute;
  } cases[] = {
      {0, game::account_burst_per_address, game::accounts_per_address_per_minute},
      {default_capacity, 200, 60},
      {50, 200, 60},
      {300, 4 * 300, 300},
      {1100, 4 * 1100, 1100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capacity);
    EXPECT_EQ(RegistrationBudget::burst(c.capacity), c.burst);
    EXPECT_EQ(RegistrationBudget::per_minute(c.capacity), c.per_minute);
    RegistrationBudget budget;
    EXPECT_EQ(take_all(budget, "10.0.0.1", 0, c.capacity), c.burst);
    // A minute later, a minute's accounts and no more.
    EXPECT_EQ(take_all(budget, "10.0.0.1", minute_ms, c.capacity), c.per_minute);
    const std::int64_t next_ms = (minute_ms + c.per_minute - 1) / c.per_minute;  // one account's time, rounded up
    EXPECT_FALSE(budget.take("10.0.0.1", minute_ms + next_ms - 1, c.capacity));
    EXPECT_TRUE(budget.take("10.0.0.1", minute_ms + next_ms, c.capacity));
    // Other addresses are not touched by it.
    EXPECT_EQ(take_all(budget, "10.0.0.2", minute_ms, c.capacity), c.burst);
  }
}

TEST(RegistrationBudgetTest, AHundredPlayersBehindOneAddressRegisterWithinAMinute) {
  RegistrationBudget budget;
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(budget.take("10.0.0.1", i * (minute_ms / 100), default_capacity)) << i;
}

TEST(RegistrationBudgetTest, ASteadyClockThatStandsStillGivesNothingMore) {
  RegistrationBudget budget;
  take_all(budget, "10.0.0.1", 5 * minute_ms);
  EXPECT_FALSE(budget.take("10.0.0.1", 5 * minute_ms, default_capacity));
  EXPECT_FALSE(budget.take("10.0.0.1", 0, default_capacity)) << "an earlier reading earns nothing";
}

TEST(RegistrationBudgetTest, ANewCapacityStartsEveryBudgetAfresh) {
  RegistrationBudget budget;
  take_all(budget, "10.0.0.1", 0);
  EXPECT_EQ(take_all(budget, "10.0.0.1", 0, 300), RegistrationBudget::burst(300));
}

TEST(RegistrationBudgetTest, AnAccountGivenBackCanBeTakenAgainUpToTheBurst) {
  RegistrationBudget budget;
  const int burst = take_all(budget, "10.0.0.1", 0);
  budget.give_back("10.0.0.1", 0, default_capacity);
  EXPECT_EQ(take_all(budget, "10.0.0.1", 0), 1);
  // Given back more than was taken, it still holds no more than its burst.
  for (int i = 0; i < burst + 5; ++i) budget.give_back("10.0.0.1", 0, default_capacity);
  EXPECT_EQ(take_all(budget, "10.0.0.1", 0), burst);
  // Nothing for an address it does not hold, nor across a new capacity.
  budget.give_back("10.0.0.2", 0, default_capacity);
  EXPECT_EQ(take_all(budget, "10.0.0.2", 0), burst);
  take_all(budget, "10.0.0.3", 0, 300);
  budget.give_back("10.0.0.3", 0, default_capacity);
  EXPECT_FALSE(budget.take("10.0.0.3", 0, 300));
}

std::string address_number(std::size_t n) {
  return "10." + std::to_string(n / 65536 % 256) + "." + std::to_string(n / 256 % 256) + "." + std::to_string(n % 256);
}

TEST(RegistrationBudgetTest, TheTableIsBoundedAndAddressesWithoutRoomShareOneBudget) {
  RegistrationBudget budget;
  for (std::size_t n = 0; n < game::max_registering_addresses; ++n) {
    ASSERT_TRUE(budget.take(address_number(n), 0, default_capacity));
  }
  EXPECT_EQ(budget.addresses(), game::max_registering_addresses);
  // However many more addresses come, together they get one address's budget.
  const std::int64_t burst = RegistrationBudget::burst(default_capacity);
  int taken = 0;
  for (std::size_t n = 0; n < 2 * static_cast<std::size_t>(burst); ++n) {
    taken += budget.take(address_number(game::max_registering_addresses + n), 0, default_capacity);
  }
  EXPECT_EQ(taken, burst);
  EXPECT_EQ(budget.addresses(), game::max_registering_addresses);
  // Once their budgets have refilled, the addresses are forgotten and a
  // newcomer has its own again.
  const std::int64_t refilled = minute_ms * burst / RegistrationBudget::per_minute(default_capacity) + 1;
  EXPECT_EQ(take_all(budget, "192.0.2.1", refilled), burst);
  EXPECT_EQ(budget.addresses(), 1u);
}

}  // namespace
