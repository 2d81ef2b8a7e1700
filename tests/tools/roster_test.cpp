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

TEST(Roster, OneUnderThePlaceholderNameArrivesWhenItIsNamed) {
  // The server calls a registered account "???" until its Join names it.
  struct Case {
    const char* name;
    std::vector<ombrelin::client::UserDataMessage> updates;
    std::vector<std::string> lines;  // of the last update
    std::string present;
  };
  const Case cases[] = {
      {"online, not named yet: nothing", {data(5, 3, "???", 1)}, {}, "* here: nobody else"},
      {"then named: it joins", {data(5, 3, "???", 1), data(5, 4, "Bob", std::nullopt)}, {"* Bob (#5) joined"},
       "* here: Bob (#5)"},
      {"gone before it was named: nothing", {data(5, 3, "???", 1), data(5, 4, std::nullopt, 0)}, {},
       "* here: nobody else"},
      {"renamed and gone at once", {data(5, 3, "Bob", 1), data(5, 4, "Rob", 0)}, {"* Bob (#5) is now Rob", "* Rob (#5) left"},
       "* here: nobody else"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tools::Roster roster;
    std::vector<std::string> lines;
    for (const auto& update : c.updates) lines = roster.update(update);
    EXPECT_EQ(c.lines, lines);
    EXPECT_EQ(c.present, roster.present_line("here", 9));
    EXPECT_EQ(std::nullopt, roster.find_recipient("???").id);
  }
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

TEST(Roster, ARecipientByName) {
  tools::Roster roster;
  roster.update(data(5, 3, "Bob", 1));
  roster.update(data(6, 3, "Eve", 0));
  roster.update(data(7, 3, "ann", 1));
  roster.update(data(8, 3, "Ann", 1));
  roster.update(data(9, 3, "Kim", 1));
  roster.update(data(10, 3, "kim", 1));
  roster.update(data(11, 3, "KIM", 1));
  struct Case {
    const char* name;
    std::optional<std::uint32_t> id;
    std::string problem;
  };
  const Case cases[] = {
      {"Bob", 5, ""},
      {"bob", 5, ""},  // differs only in case, and only one does
      {"Ann", 8, ""},  // the exact name wins over the one in another case
      {"ANN", std::nullopt, "2 users are named ANN (#7, #8); say /to ID TEXT; not sent"},
      {"Eve", std::nullopt, "nobody named Eve is here (try /who); not sent"},  // offline
      {"Zed", std::nullopt, "nobody named Zed is here (try /who); not sent"},
      {"kIm", std::nullopt, "3 users are named kIm (#9, #10, #11); say /to ID TEXT; not sent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto recipient = roster.find_recipient(c.name);
    EXPECT_EQ(c.id, recipient.id);
    EXPECT_EQ(c.problem, recipient.problem);
  }
}

TEST(Roster, WhoIsPresent) {
  struct Case {
    const char* name;
    std::vector<ombrelin::client::UserDataMessage> users;
    std::string line;
  };
  const Case cases[] = {
      {"alone", {data(4, 1, "Me", 1)}, "* here: Me (#4, you); nobody else"},
      {"before even one's own data", {}, "* here: nobody else"},
      {"others in id order, the offline and the nameless left out",
       {data(9, 1, "Zoe", 1), data(4, 1, "Me", 1), data(2, 1, "Al", 1), data(3, 1, "Gone", 0),
        data(5, 1, std::nullopt, 1)},
       "* here: Al (#2), Me (#4, you), Zoe (#9)"},
      {"a name that would move the cursor", {data(2, 1, "a\x1b[2Jb", 1)}, "* here: a?[2Jb (#2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tools::Roster roster;
    for (const auto& user : c.users) roster.update(user);
    EXPECT_EQ(c.line, roster.present_line("here", 4));
  }
}

TEST(Roster, ManyPresentAreCountedPastTheListed) {
  tools::Roster roster;
  const std::size_t users = tools::Roster::max_listed_users + 3;
  for (std::uint32_t id = 1; id <= users; ++id) roster.update(data(id, 1, "p" + std::to_string(id), 1));
  const std::string line = roster.present_line("present", 1);
  EXPECT_NE(std::string::npos, line.find("p50 (#50) and 3 more")) << line;
  EXPECT_EQ(std::string::npos, line.find("p51")) << line;
}

TEST(Roster, KnowsEveryAnnouncedOnceTheirDataCame) {
  tools::Roster roster;
  EXPECT_TRUE(roster.knows_every_announced());
  roster.announce(5);
  roster.announce(6);
  EXPECT_FALSE(roster.knows_every_announced());
  roster.update(data(5, 1, "Bob", 1));
  EXPECT_FALSE(roster.knows_every_announced());
  roster.update(data(6, 1, std::nullopt, 0));  // data without a name still counts
  EXPECT_TRUE(roster.knows_every_announced());
}

}  // namespace
