// The server-wide budget of the lines that every connection writes once.

#include "network/connection_log.hpp"

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/network/server_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace network_test {
namespace {

int count_starting(const std::vector<std::string>& messages, const std::string& prefix) {
  int n = 0;
  for (const auto& m : messages) n += m.rfind(prefix, 0) == 0;
  return n;
}

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(ConnectionLogTest, LinesBeyondTheBudgetOfASecondAreSummedUpWhenItIsOver) {
  struct Case {
    const char* name;
    std::int64_t start_ms;
  };
  // The steady clock's start is arbitrary: readings below 0 keep whole seconds too.
  const Case cases[] = {{"from zero", 0}, {"from a reading below zero", -1500}, {"within a second", 123456}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::LogCapture log;
    std::int64_t now = c.start_ms;
    network::ConnectionLog lines([&now] { return std::chrono::milliseconds(now); });
    const int flood = 3 * network::connection_lines_per_second;
    for (int i = 0; i < flood; ++i) lines.info("Refused Session " + std::to_string(i));
    EXPECT_EQ(log.messages().size(), static_cast<std::size_t>(network::connection_lines_per_second));
    lines.tick();
    EXPECT_EQ(log.messages().size(), static_cast<std::size_t>(network::connection_lines_per_second))
        << "the second is not over";
    now += 1000;
    lines.tick();
    const auto messages = log.messages();
    ASSERT_EQ(messages.size(), static_cast<std::size_t>(network::connection_lines_per_second + 1));
    EXPECT_EQ(messages.back(), base::format_message("INFO: Refused Session %d (%d more)", flood - 1,
                                                    flood - network::connection_lines_per_second));
  }
}

TEST(ConnectionLogTest, AFloodOfRefusedConnectsWritesABoundedNumberOfLinesAndOneSummary) {
  test_support::LogCapture log;
  // The fixture's steady clock stands still until the test moves it.
  ServerFixture fixture("\"capacity\": 1");
  Client holder(fixture.port());
  ASSERT_TRUE(log.wait_for("INFO: Active connection: 1"));
  constexpr int flood = 60;  // two lines each: Refused Session, Active connection
  for (int i = 0; i < flood; ++i) {
    Client refused(fixture.port(), false);
    EXPECT_EQ(refused.read_bytes(2), bytes({0x0F, 0x7E})) << i;
  }
  // Every refusal is handled before the loop answers this.
  fixture.on_loop([] {});
  auto messages = log.messages();
  const int written = count_starting(messages, "INFO: Refused Session") +
                      count_starting(messages, "INFO: Active connection: ");
  EXPECT_EQ(written, network::connection_lines_per_second);

  // With the next second's first connection, one summary of the rest.
  fixture.advance_ms(1000);
  {
    Client refused(fixture.port(), false);
    EXPECT_EQ(refused.read_bytes(2), bytes({0x0F, 0x7E}));
  }
  fixture.on_loop([] {});
  messages = log.messages();
  const std::string summary =
      base::format_message(" (%d more)", 1 + 2 * flood - network::connection_lines_per_second);
  int summaries = 0;
  for (const auto& m : messages) summaries += ends_with(m, summary);
  EXPECT_EQ(summaries, 1);
  EXPECT_EQ(count_starting(messages, "INFO: Active connection: 1 ("), 1) << "the last line held back";
  EXPECT_TRUE(ends_with(messages.back(), "INFO: Active connection: 1")) << "the new second's own lines";
}

TEST(ConnectionLines, BanishmentsByTheFrameGateShareTheBudget) {
  test_support::LogCapture log;
  // Default receive limits (60 and 100 bytes a second); the clock stands still.
  ServerFixture fixture("\"capacity\": 200");
  constexpr int flood = 60;  // two lines each: Active connection, Banished session
  for (int i = 0; i < flood; ++i) {
    Client flooder(fixture.port());
    flooder.write(std::string(101, '\x7E'));
    EXPECT_TRUE(flooder.closed_by_peer()) << i;
  }
  fixture.on_loop([] {});
  const auto messages = log.messages();
  const int written = count_starting(messages, "INFO: Active connection: ") +
                      count_starting(messages, "INFO: Banished session: ");
  EXPECT_EQ(written, network::connection_lines_per_second);
}

}  // namespace
}  // namespace network_test
