#include "tools/relay_hold.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using Clock = tools::RelayHold::Clock;

std::string envelope(std::uint32_t id) {
  return "{\"id\":\"" + std::to_string(id) + "\",\"time\":\"t\"}";
}
std::string text(const std::string& words) { return "{\"text\":\"" + words + "\"}"; }

ombrelin::client::UserDataMessage named(std::uint32_t id, const std::string& name) {
  ombrelin::client::UserDataMessage message;
  message.id = id;
  message.revision = 2;
  message.properties.push_back({2, false, 1, ""});
  message.properties.push_back({163, true, 0, name});
  return message;
}

TEST(RelayHold, WaitsForTheSendersNameAndAsksForItOnce) {
  const Clock::time_point start{};
  tools::Roster roster;
  tools::RelayHold hold(1500ms);
  EXPECT_EQ(hold.add(envelope(9), text("hi"), roster, start), std::optional<std::uint32_t>(9));
  EXPECT_EQ(hold.add(envelope(9), text("again"), roster, start + 10ms), std::nullopt);
  EXPECT_EQ(hold.take_ready(roster, start + 100ms), std::vector<std::string>{});
  roster.update(named(9, "Carol"));
  EXPECT_EQ(hold.take_ready(roster, start + 200ms),
            (std::vector<std::string>{"[t] Carol (#9): hi", "[t] Carol (#9): again"}));
  EXPECT_EQ(hold.held(), 0u);
}

TEST(RelayHold, KeepsTheOrderAndGivesUpAfterTheHold) {
  const Clock::time_point start{};
  tools::Roster roster;
  roster.update(named(1, "Alice"));
  tools::RelayHold hold(1500ms);
  EXPECT_EQ(hold.add(envelope(9), text("first"), roster, start), std::optional<std::uint32_t>(9));
  // A known sender's line does not overtake the held one.
  EXPECT_EQ(hold.add(envelope(1), text("second"), roster, start + 1ms), std::nullopt);
  EXPECT_EQ(hold.take_ready(roster, start + 1499ms), std::vector<std::string>{});
  EXPECT_EQ(hold.take_ready(roster, start + 1500ms),
            (std::vector<std::string>{"[t] #9: first", "[t] Alice (#1): second"}));
  // Still unknown: its next line asks again.
  EXPECT_EQ(hold.add(envelope(9), text("third"), roster, start + 2s), std::optional<std::uint32_t>(9));
}

TEST(RelayHold, LinesThatNeedNoNameGoAtOnce) {
  const Clock::time_point start{};
  tools::Roster roster;
  roster.update(named(1, "Alice"));
  tools::RelayHold hold;
  struct Case {
    const char* name;
    std::string envelope;
    std::string expected;
  };
  const Case cases[] = {
      {"known sender", envelope(1), "[t] Alice (#1): x"},
      {"broken envelope", "{", "[?] someone: x"},
      {"no id", "{\"time\":\"t\"}", "[t] someone: x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hold.add(c.envelope, text("x"), roster, start), std::nullopt);
    EXPECT_EQ(hold.take_ready(roster, start), std::vector<std::string>{c.expected});
  }
}

TEST(RelayHold, BoundedAndEmptiedAtTheEnd) {
  const Clock::time_point start{};
  tools::Roster roster;
  tools::RelayHold hold(1h);
  for (std::uint32_t id = 1; id <= tools::max_held_relays; ++id) hold.add(envelope(id), text("x"), roster, start);
  EXPECT_EQ(hold.take_ready(roster, start), std::vector<std::string>{});
  // One more than the bound lets the oldest go at once.
  hold.add(envelope(1000), text("x"), roster, start);
  EXPECT_EQ(hold.take_ready(roster, start), std::vector<std::string>{"[t] #1: x"});
  EXPECT_EQ(hold.held(), tools::max_held_relays);
  EXPECT_EQ(hold.take_all(roster).size(), tools::max_held_relays);
  EXPECT_EQ(hold.held(), 0u);
}

}  // namespace
