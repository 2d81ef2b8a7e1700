#include "tools/roster.hpp"

#include <gtest/gtest.h>

namespace {

ombrelin::client::UserDataMessage data(std::uint32_t id, std::uint32_t revision, std::optional<std::string> name,
                             std::optional<std::uint32_t> online) {
  ombrelin::client::UserDataMessage message;
  message.id = id;
  message.revision = revision;
  if (online) message.properties.push_back({2, false, *online, ""});
  if (name) message.properties.push_back({163, true, 0, *name});
  return message;
}

TEST(Roster, AsksOnlyForWhatItLacks) {
  tools::Roster roster;
  EXPECT_EQ(roster.wanted(5, 3), std::optional<std::uint32_t>(0));
  roster.update(data(5, 3, "Bob", 1));
  EXPECT_EQ(roster.wanted(5, 3), std::nullopt);
  EXPECT_EQ(roster.wanted(5, 2), std::nullopt);
  EXPECT_EQ(roster.wanted(5, 4), std::optional<std::uint32_t>(3));
}

TEST(Roster, ArrivalsRenamesAndDepartures) {
  tools::Roster roster;
  EXPECT_EQ(roster.name_of(5), "#5");
  EXPECT_EQ(roster.update(data(5, 3, "Bob", 1)), std::vector<std::string>{"* Bob (#5) joined"});
  EXPECT_EQ(roster.name_of(5), "Bob (#5)");
  EXPECT_EQ(roster.update(data(5, 4, "Robert", std::nullopt)),
            std::vector<std::string>{"* Bob (#5) is now Robert"});
  EXPECT_EQ(roster.update(data(5, 5, std::nullopt, 0)), std::vector<std::string>{"* Robert (#5) left"});
  EXPECT_EQ(roster.update(data(5, 6, std::nullopt, 0)), std::vector<std::string>{});
  EXPECT_EQ(roster.name_of(5), "Robert (#5)");
}

TEST(Roster, WhoAPrivateLineCanReach) {
  tools::Roster roster;
  roster.update(data(5, 3, "Bob", 1));
  roster.update(data(6, 3, "Eve", 0));
  // Its Revision came, its data not yet: a line to it may go.
  roster.announce(7);
  struct Case {
    std::uint32_t id;
    bool has_name;
    std::optional<std::string> unreachable;
  };
  const Case cases[] = {
      {5, true, std::nullopt},
      {6, true, std::string("Eve (#6) is offline; not sent")},
      {7, false, std::nullopt},
      {99, false, std::string("no user #99 is known here; not sent")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(roster.has_name(c.id), c.has_name);
    EXPECT_EQ(roster.unreachable(c.id), c.unreachable);
  }
}

TEST(Roster, NamesAreMadePrintable) {
  tools::Roster roster;
  EXPECT_EQ(roster.update(data(8, 1, "\x1b[31mred", 1)), std::vector<std::string>{"* ?[31mred (#8) joined"});
}

}  // namespace
