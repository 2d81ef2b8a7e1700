#include "game/registration_budget.hpp"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace {

using game::account_burst_per_address;
using game::accounts_per_address_per_minute;
using game::RegistrationBudget;

constexpr std::int64_t minute_ms = 60 * 1000;
constexpr std::int64_t ms_per_account = minute_ms / accounts_per_address_per_minute;

// Accounts that `address` may register at `now_ms`, taking them all.
int take_all(RegistrationBudget& budget, const std::string& address, std::int64_t now_ms) {
  int taken = 0;
  while (taken <= 10 * account_burst_per_address && budget.take(address, now_ms)) ++taken;
  return taken;
}

TEST(RegistrationBudgetTest, AHundredPlayersBehindOneAddressRegisterWithinAMinute) {
  RegistrationBudget budget;
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(budget.take("10.0.0.1", i * (minute_ms / 100))) << i;
}

TEST(RegistrationBudgetTest, OneAddressGetsItsBurstThenItsRate) {
  RegistrationBudget budget;
  EXPECT_EQ(take_all(budget, "10.0.0.1", 0), account_burst_per_address);
  EXPECT_FALSE(budget.take("10.0.0.1", ms_per_account - 1));
  EXPECT_TRUE(budget.take("10.0.0.1", ms_per_account));
  // A minute later, a minute's accounts and no more.
  EXPECT_EQ(take_all(budget, "10.0.0.1", ms_per_account + minute_ms), accounts_per_address_per_minute);
  // Other addresses are not touched by it.
  EXPECT_EQ(take_all(budget, "10.0.0.2", ms_per_account + minute_ms), account_burst_per_address);
}

TEST(RegistrationBudgetTest, ASteadyClockThatStandsStillGivesNothingMore) {
  RegistrationBudget budget;
  take_all(budget, "10.0.0.1", 5 * minute_ms);
  EXPECT_FALSE(budget.take("10.0.0.1", 5 * minute_ms));
  EXPECT_FALSE(budget.take("10.0.0.1", 0)) << "an earlier reading earns nothing";
}

std::string address_number(std::size_t n) {
  return "10." + std::to_string(n / 65536 % 256) + "." + std::to_string(n / 256 % 256) + "." + std::to_string(n % 256);
}

TEST(RegistrationBudgetTest, TheTableIsBoundedAndAddressesWithoutRoomShareOneBudget) {
  RegistrationBudget budget;
  for (std::size_t n = 0; n < game::max_registering_addresses; ++n) ASSERT_TRUE(budget.take(address_number(n), 0));
  EXPECT_EQ(budget.addresses(), game::max_registering_addresses);
  // However many more addresses come, together they get one address's budget.
  int taken = 0;
  for (std::size_t n = 0; n < 2 * static_cast<std::size_t>(account_burst_per_address); ++n) {
    taken += budget.take(address_number(game::max_registering_addresses + n), 0);
  }
  EXPECT_EQ(taken, account_burst_per_address);
  EXPECT_EQ(budget.addresses(), game::max_registering_addresses);
  // Once their budgets have refilled, the addresses are forgotten and a
  // newcomer has its own again.
  const std::int64_t refilled = minute_ms * account_burst_per_address / accounts_per_address_per_minute + 1;
  EXPECT_EQ(take_all(budget, "192.0.2.1", refilled), account_burst_per_address);
  EXPECT_EQ(budget.addresses(), 1u);
}

}  // namespace
