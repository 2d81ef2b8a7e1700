// The clock the server meters its sessions on when nobody gives it one: the
// steady clock, so that a step of the system's clock moves no session's rate.

#include "network/clock.hpp"

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <type_traits>

#include <gtest/gtest.h>

#include "base/config.hpp"
#include "network/command.hpp"
#include "network/server.hpp"
#include "network/session.hpp"
#include "tests/network/server_fixture.hpp"

namespace network_test {
namespace {

// Each clock is typed by its unit: a finer clock where a coarser one is
// wanted, or one that returns a bare number, does not compile; a coarser
// one where a finer one is wanted converts exactly.
static_assert(!std::is_constructible_v<network::SecondsClock, network::MillisecondsClock>);
static_assert(!std::is_constructible_v<network::SecondsClock, network::MicrosecondsClock>);
static_assert(!std::is_constructible_v<network::MillisecondsClock, network::MicrosecondsClock>);
static_assert(!std::is_constructible_v<network::SecondsClock, std::function<std::int64_t()>>);
static_assert(!std::is_constructible_v<network::MillisecondsClock, std::function<std::int64_t()>>);
static_assert(!std::is_constructible_v<network::MicrosecondsClock, std::function<std::int64_t()>>);
static_assert(std::is_constructible_v<network::MillisecondsClock, network::SecondsClock>);

TEST(TypedClocks, ACoarserClockWhereAFinerOneIsWantedReadsTheSameInstant) {
  const network::MillisecondsClock ms = network::SecondsClock([] { return std::chrono::seconds(7); });
  EXPECT_EQ(ms().count(), 7000);
  const network::MicrosecondsClock us = network::MillisecondsClock([] { return std::chrono::milliseconds(3); });
  EXPECT_EQ(us().count(), 3000);
}

// The server as the process builds it, without a clock of its own: its
// sessions' metering windows start at a reading of the steady clock, not at
// the wall clock's seconds since 1970.
TEST(SteadyClock, ServerMetersItsSessionsOnItByDefault) {
  test_support::LogCapture log;
  test_support::TempDir dir;
  const std::uint16_t port = test_support::free_port();
  const std::string file = dir.path() + "/config.json";
  std::ofstream(file) << "{}";
  const base::Config config("{\"port\": " + std::to_string(port) + "}", file);
  const std::int64_t before = network::steady_seconds().count();
  network::Server server(config);
  std::promise<std::int64_t> window_start;
  auto handler = std::make_shared<network::Handler>([&](network::Command command) {
    if (command.header() != 5) return;
    if (auto session = command.sender().lock()) window_start.set_value(session->receive_window_start());
  });
  std::thread loop([&] { server.run(handler); });
  auto seen = window_start.get_future();
  {
    Client client(port);
    client.write(bytes({0x05, 0x7E}));
    ASSERT_EQ(seen.wait_for(wait_limit), std::future_status::ready);
  }
  server.stop();
  loop.join();
  const std::int64_t start = seen.get();
  EXPECT_GE(start, before);
  EXPECT_LE(start, network::steady_seconds().count());
}

}  // namespace
}  // namespace network_test
