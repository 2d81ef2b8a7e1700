#include "game/registration_budget.hpp"

#include <cstdint>
#include <optional>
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

// The `n`th address of the IPv4 /24 that `network` (its first three numbers) names.
std::string in_network(const std::string& network, std::size_t n) { return network + "." + std::to_string(1 + n % 254); }

TEST(RegistrationBudgetTest, AnAddressDrawsOnTheBudgetOfItsIpv4SlashTwentyFourToo) {
  const struct {
    const char* address;
    std::optional<std::string> network;
  } cases[] = {
      {"127.0.1.77", std::string("127.0.1.0/24")},
      {"10.0.0.1", std::string("10.0.0.0/24")},
      {"192.0.2.255", std::string("192.0.2.0/24")},
      {"0.0.0.0", std::string("0.0.0.0/24")},
      // Not IPv4 addresses: only their own budget.
      {"::1", std::nullopt},
      {"2001:db8::1", std::nullopt},
      {"", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.2.3.256", std::nullopt},
      {"localhost", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(RegistrationBudget::network_of(c.address), c.network);
  }
}

TEST(RegistrationBudgetTest, ManyAddressesOfOneNetworkTogetherGetTheNetworksBudgetAndNoMore) {
  for (const std::int32_t capacity : {0, default_capacity, 300}) {
    SCOPED_TRACE(capacity);
    const std::int64_t burst = RegistrationBudget::burst(capacity);
    const std::int64_t network_burst = RegistrationBudget::network_burst(capacity);
    EXPECT_EQ(network_burst, game::address_budgets_per_network * burst);
    EXPECT_EQ(RegistrationBudget::network_per_minute(capacity),
              game::address_budgets_per_network * RegistrationBudget::per_minute(capacity));
    RegistrationBudget budget;
    // A room full of players behind one NAT registers at once, and the
    // network still serves another address after it.
    EXPECT_EQ(take_all(budget, "198.51.100.7", 0, capacity), burst);
    EXPECT_TRUE(budget.take("198.51.100.8", 0, capacity));
    // Enough tries for every address of the network to be refused.
    const std::size_t tries = 4 * static_cast<std::size_t>(network_burst);
    std::int64_t taken = burst + 1;
    for (std::size_t n = 0; n < tries; ++n) taken += budget.take(in_network("198.51.100", n), 0, capacity);
    EXPECT_EQ(taken, network_burst);
    EXPECT_EQ(budget.decide("198.51.100.200", 0, capacity), game::RegistrationVerdict::network_spent);
    EXPECT_EQ(budget.decide("198.51.100.7", 0, capacity), game::RegistrationVerdict::address_spent);
    // A minute later, the network's minute and no more.
    taken = 0;
    for (std::size_t n = 0; n < tries; ++n) taken += budget.take(in_network("198.51.100", n), minute_ms, capacity);
    EXPECT_EQ(taken, RegistrationBudget::network_per_minute(capacity));
    // Another network is not touched by it.
    EXPECT_EQ(take_all(budget, "198.51.101.7", minute_ms, capacity), burst);
  }
}

TEST(RegistrationBudgetTest, ARefusalByTheNetworkCostsTheAddressNothingAndAGiveBackReturnsToBoth) {
  RegistrationBudget budget;
  const std::int64_t burst = RegistrationBudget::burst(default_capacity);
  const std::int64_t network_burst = RegistrationBudget::network_burst(default_capacity);
  // Spent by the first 200 addresses of the network, one account each.
  for (std::size_t n = 0; n < static_cast<std::size_t>(network_burst); ++n) {
    ASSERT_TRUE(budget.take(in_network("203.0.113", n % 200), 0, default_capacity)) << n;
  }
  const std::string fresh = "203.0.113.250";
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(budget.decide(fresh, 0, default_capacity), game::RegistrationVerdict::network_spent);
  }
  // Accounts that left nothing behind come back to their addresses and the network.
  for (std::size_t n = 0; n < static_cast<std::size_t>(burst); ++n) {
    budget.give_back(in_network("203.0.113", n % 200), 0, default_capacity);
  }
  EXPECT_EQ(take_all(budget, fresh, 0), burst) << "the refusals took nothing from the address";
  EXPECT_EQ(budget.decide(in_network("203.0.113", 0), 0, default_capacity),
            game::RegistrationVerdict::network_spent);
}

TEST(RegistrationBudgetTest, TheTableOfNetworksIsBoundedAndNetworksWithoutRoomShareOneBudget) {
  RegistrationBudget budget;
  for (std::size_t n = 0; n < game::max_registering_networks; ++n) {
    ASSERT_TRUE(budget.take(address_number(n * 256), 0, default_capacity));
  }
  EXPECT_EQ(budget.networks(), game::max_registering_networks);
  // The addresses are full too: the networks beyond share one network's
  // budget, and the addresses beyond one address's, the smaller.
  const std::int64_t burst = RegistrationBudget::burst(default_capacity);
  int taken = 0;
  for (std::size_t n = 0; n < 4 * static_cast<std::size_t>(burst); ++n) {
    taken += budget.take(address_number((game::max_registering_networks + n) * 256), 0, default_capacity);
  }
  EXPECT_EQ(taken, burst);
  EXPECT_EQ(budget.networks(), game::max_registering_networks);
}

TEST(RegistrationBudgetTest, Ipv6AddressesCountByTheirSlashSixtyFourAndNetworksByTheirSlashFortyEight) {
  const network::AddressUnits units;
  const struct {
    const char* address;
    std::optional<std::string> network;
  } networks[] = {
      {"2001:db8:1:2::7", std::string("2001:db8:1::/48")},
      {"::1", std::string("::/48")},
      {"::ffff:10.0.0.1", std::string("10.0.0.0/24")},
      {"10.0.0.1", std::string("10.0.0.0/24")},
      {"localhost", std::nullopt},
  };
  for (const auto& c : networks) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(RegistrationBudget::network_of(c.address, units), c.network);
  }

  RegistrationBudget budget;
  const std::int64_t burst = RegistrationBudget::burst(default_capacity);
  // A client that takes a new address of its /64 for each account has one budget.
  int taken = 0;
  for (int i = 1; i <= 2 * burst; ++i) {
    taken += budget.take("2001:db8:1:2::" + std::to_string(i), 0, default_capacity);
  }
  EXPECT_EQ(taken, burst);
  // Another /64 of the same /48 has its own, up to what the /48 allows.
  EXPECT_EQ(take_all(budget, "2001:db8:1:3::1", 0), RegistrationBudget::network_burst(default_capacity) - burst);
  EXPECT_EQ(budget.decide("2001:db8:1:4::1", 0, default_capacity), game::RegistrationVerdict::network_spent);
  EXPECT_EQ(take_all(budget, "2001:db8:2:4::1", 0), burst) << "another /48";
  // An IPv4-mapped address shares its IPv4 address's budget.
  EXPECT_EQ(take_all(budget, "10.0.0.1", 0), burst);
  EXPECT_FALSE(budget.take("::ffff:10.0.0.1", 0, default_capacity));
}

TEST(RegistrationBudgetTest, TheIpv6UnitsAreSettingsAndNewOnesStartAfresh) {
  RegistrationBudget budget;
  const std::int64_t burst = RegistrationBudget::burst(default_capacity);
  EXPECT_EQ(take_all(budget, "2001:db8::1", 0), burst);
  EXPECT_FALSE(budget.take("2001:db8::2", 0, default_capacity));
  budget.set_units(network::AddressUnits{128, 48});
  EXPECT_EQ(take_all(budget, "2001:db8::1", 0), burst) << "new units start afresh";
  EXPECT_EQ(take_all(budget, "2001:db8::2", 0), burst) << "each address is one by itself now";
  EXPECT_EQ(RegistrationBudget::network_of("2001:db8:1:2::1", network::AddressUnits{64, 32}),
            std::string("2001:db8::/32"));
}

}  // namespace
