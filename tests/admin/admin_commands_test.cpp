// The admin console's commands against a running server: what each answers,
// what each refuses, and the lines kicks and bans write.

#include "admin/admin_commands.hpp"

#include <memory>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "base/json_reader.hpp"
#include "game/account_store.hpp"
#include "network/encoding.hpp"
#include "tests/network/server_fixture.hpp"
#include "tests/support/utf8_check.hpp"

namespace {

using network_test::Client;
using network_test::ServerFixture;
using network_test::bytes;
namespace pt = boost::property_tree;

const admin::PeerCredentials operator_user{4242, 1000};

// A room of two sessions: user 1 ("Alice") from 127.0.0.1 and one without a
// user from 127.0.0.2; the console started at the fixture's clock's start.
class AdminCommandsTest : public ::testing::Test {
protected:
  void SetUp() override {
    fixture_.on_each([](const network::Command& command) {
      if (command.header() == 0x20) {
        command.sender().lock()->set_id(static_cast<std::int32_t>(network::BodyReader(command.body()).read_u8()));
      }
    });
    const std::uint32_t alice = accounts_.create_account("key");
    accounts_.set_name(alice, "Alice \"A\"");
    clients_.push_back(std::make_unique<Client>(fixture_.port(), "127.0.0.1", true));
    clients_.push_back(std::make_unique<Client>(fixture_.port(), "127.0.0.2", true));
    clients_[0]->write(bytes({0x20, static_cast<int>(alice), 0x7E}));
    ASSERT_EQ(fixture_.wait_seen(1).size(), 1u);
    fixture_.on_loop([this] {
      commands_ = std::make_unique<admin::AdminCommands>(fixture_.server(), accounts_, fixture_.server().steady_now_ms());
    });
  }

  std::string ask(const std::string& line) {
    std::string answer;
    fixture_.on_loop([&] { answer = commands_->answer(line, operator_user); });
    return answer;
  }

  pt::ptree ask_tree(const std::string& line) {
    const std::string answer = ask(line);
    EXPECT_EQ(answer.find('\n'), std::string::npos) << "one line per answer";
    return base::parse_json_text(answer);
  }

  test_support::LogCapture log_;
  ServerFixture fixture_;
  game::AccountStore accounts_{"account.db"};
  std::vector<std::unique_ptr<Client>> clients_;
  std::unique_ptr<admin::AdminCommands> commands_;
};

TEST_F(AdminCommandsTest, LinesThatAreNoCommandAreRefusedWithTheReason) {
  struct Case {
    const char* line;
    const char* error;
  };
  const Case cases[] = {
      {"", "expected a command and at most one argument"},
      {" \t ", "expected a command and at most one argument"},
      {"ban 10.* 11.*", "expected a command and at most one argument"},
      {"frob", "unknown command: frob (status | players | kick ID | ban PATTERN | unban PATTERN | bans | move HOST:PORT | help)"},
      {"STATUS", "unknown command: STATUS (status | players | kick ID | ban PATTERN | unban PATTERN | bans | move HOST:PORT | help)"},
      {"status now", "status takes no argument"},
      {"kick", "kick needs an argument"},
      {"ban", "ban needs an argument"},
      {"kick 0", "not a user id: 0"},
      {"kick -1", "not a user id: -1"},
      {"kick 1x", "not a user id: 1x"},
      {"kick 2147483648", "not a user id: 2147483648"},
      {"kick 99999999999", "not a user id: 99999999999"},
      {"kick 9", "no player with id 9"},
      {"unban 10.*", "no ban 10.*"},
      // Bans that can match nobody, in the words of --check.
      {"ban host.example",
       "\"host.example\" matches no address (an address is digits and full stops; only '*' and '?' are wildcards)"},
      {"ban 10.0.0.0/33",
       "\"10.0.0.0/33\" looks like a CIDR block but is none (ADDRESS/BITS, BITS at most 32 for IPv4 and 128 for "
       "IPv6) and matches no address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const pt::ptree answer = ask_tree(c.line);
    EXPECT_EQ(answer.get<std::string>("ok"), "false");
    EXPECT_EQ(answer.get<std::string>("error"), c.error);
  }
  EXPECT_EQ(clients_.size(), 2u);
  EXPECT_EQ(ask_tree("players").get_child("players").size(), 2u) << "nobody was closed";
}

TEST_F(AdminCommandsTest, BansTakeCidrBlocksAndOneOfEveryoneIsKeptWithAWarning) {
  pt::ptree answer = ask_tree("ban 2001:db8::/32");
  EXPECT_EQ(answer.get<std::string>("ok"), "true");
  EXPECT_EQ(answer.get_child("closed").size(), 0u);
  EXPECT_FALSE(answer.get_optional<std::string>("warning"));
  answer = ask_tree("ban 127.0.0.2/32");
  EXPECT_EQ(answer.get_child("closed").size(), 1u);
  EXPECT_TRUE(clients_[1]->closed_by_peer());
  answer = ask_tree("ban 0.0.0.0/0");
  EXPECT_EQ(answer.get<std::string>("ok"), "true");
  EXPECT_EQ(answer.get<std::string>("warning"), "\"0.0.0.0/0\" matches every address: nobody can connect");
  EXPECT_EQ(log_.count("INFO: Ban \"0.0.0.0/0\" matches every address: nobody can connect"), 1);
  EXPECT_EQ(ask_tree("bans").get_child("bans").size(), 3u);
}

TEST_F(AdminCommandsTest, StatusHasTheStatusAnswersFiguresAndMore) {
  fixture_.advance_ms(61'500);
  const pt::ptree status = ask_tree("status\r");
  EXPECT_EQ(status.get<std::string>("ok"), "true");
  EXPECT_EQ(status.get<std::string>("name"), "KAV Server");
  EXPECT_EQ(status.get<std::string>("version"), "0.2.0");
  EXPECT_EQ(status.get<std::string>("connections"), "2");
  EXPECT_EQ(status.get<std::string>("capacity"), "20");
  EXPECT_EQ(status.get<std::string>("stage"), "stage:Ostrevin");
  EXPECT_EQ(status.get<std::string>("uptime_seconds"), "61.500");
  EXPECT_EQ(status.get<std::string>("accounts"), "1");
  EXPECT_EQ(status.get<std::string>("bans"), "0");
}

TEST_F(AdminCommandsTest, PlayersShowEachSessionWithItsNameAndTraffic) {
  fixture_.advance_ms(2'250);
  const pt::ptree answer = ask_tree("players");
  std::vector<std::string> rows;
  for (const auto& entry : answer.get_child("players")) {
    const pt::ptree& p = entry.second;
    rows.push_back(p.get<std::string>("id") + "|" + p.get<std::string>("name") + "|" + p.get<std::string>("address") +
                   "|" + p.get<std::string>("udp_port") + "|" + p.get<std::string>("state") + "|" +
                   p.get<std::string>("encrypted") + "|" + p.get<std::string>("peer_encrypts") + "|" +
                   p.get<std::string>("connected_seconds") + "|" +
                   p.get<std::string>("received_bytes") + "|" + p.get<std::string>("sent_bytes") + "|" +
                   p.get<std::string>("queued_bytes"));
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"1|Alice \"A\"|127.0.0.1|0|registered|false|false|2.250|3|2|0",
                                            "0||127.0.0.2|0|connected|false|false|2.250|0|2|0"}));
}

TEST_F(AdminCommandsTest, KickAndBanCloseSessionsAndNameWhoAsked) {
  pt::ptree answer = ask_tree("kick 1");
  EXPECT_EQ(answer.get<std::string>("ok"), "true");
  EXPECT_EQ(answer.get_child("kicked").front().second.get<std::string>("address"), "127.0.0.1");
  EXPECT_TRUE(clients_[0]->closed_by_peer());
  EXPECT_EQ(log_.count("INFO: Kicked user 1 from 127.0.0.1 at the request of uid 1000 pid 4242"), 1);

  answer = ask_tree("ban 127.0.0.*");
  EXPECT_EQ(answer.get<std::string>("pattern"), "127.0.0.*");
  EXPECT_EQ(answer.get_child("closed").size(), 1u);
  EXPECT_TRUE(clients_[1]->closed_by_peer());
  EXPECT_EQ(log_.count("INFO: Banned \"127.0.0.*\" at the request of uid 1000 pid 4242: 1 sessions closed"), 1);
  EXPECT_TRUE(log_.wait_for("INFO: Banned session: 0 from 127.0.0.2"));

  answer = ask_tree("bans");
  ASSERT_EQ(answer.get_child("bans").size(), 1u);
  EXPECT_EQ(answer.get_child("bans").front().second.data(), "127.0.0.*");
  EXPECT_EQ(ask_tree("status").get<std::string>("bans"), "1");
  EXPECT_EQ(ask_tree("unban 127.0.0.*").get<std::string>("ok"), "true");
  EXPECT_EQ(log_.count("INFO: Unbanned \"127.0.0.*\" at the request of uid 1000 pid 4242"), 1);
  EXPECT_EQ(ask_tree("bans").get_child("bans").size(), 0u);
}

// A player's name and the operator's own line come back in the answer; as it
// is printed by `ombrelin-cli admin --json`, the answer must be valid UTF-8
// and hold no format character raw (one U+202E reorders the rest of the line).
TEST_F(AdminCommandsTest, NamesAndEchoedRequestsComeBackAsValidUtf8WithTheirInvisiblesEscaped) {
  struct Case {
    const char* name;
    std::string set_name;  // Alice's new name, or empty to keep hers
    std::string line;
    std::string field;  // "error", or "name" of the first player
    std::string read;   // what a JSON reader gets for it
  };
  const std::string help = " (status | players | kick ID | ban PATTERN | unban PATTERN | bans | move HOST:PORT | help)";
  const Case cases[] = {
      {"name with U+202E", "Bob\xe2\x80\xae" "nimda", "players", "name", "Bob\xe2\x80\xae" "nimda"},
      {"name with zero-width characters", "A\xe2\x80\x8b\xe2\x81\xa0\xef\xbb\xbf", "players", "name",
       "A\xe2\x80\x8b\xe2\x81\xa0\xef\xbb\xbf"},
      {"name with 0xFF 0xFE", "Al\xff\xfe", "players", "name", "Al\\xff\\xfe"},
      {"name with an overlong '/'", "a\xc0\xaf", "players", "name", "a\\xc0\\xaf"},
      {"name with a surrogate in UTF-8", "\xed\xa0\x80x", "players", "name", "\\xed\\xa0\\x80x"},
      {"unknown command with 0xFF 0xFE", "", "frob\xff\xfe", "error", "unknown command: frob\\xff\\xfe" + help},
      {"unknown command with U+202E", "", "\xe2\x80\xaestatus", "error", "unknown command: \xe2\x80\xaestatus" + help},
      {"kick of an overlong form", "", "kick \xc0\xaf", "error", "not a user id: \\xc0\\xaf"},
      {"unban of a surrogate", "", "unban \xed\xbf\xbf", "error", "no ban \\xed\\xbf\\xbf"},
      {"unban of an isolate", "", "unban 10.\xe2\x81\xa6*", "error", "no ban 10.\xe2\x81\xa6*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.set_name.empty()) fixture_.on_loop([&] { accounts_.set_name(1, c.set_name); });
    const std::string answer = ask(c.line);
    EXPECT_TRUE(test_support::converts_as_utf8(answer)) << answer;
    for (const char* raw : {"\xe2\x80\xae", "\xe2\x80\x8b", "\xe2\x81\xa0", "\xef\xbb\xbf", "\xe2\x81\xa6"}) {
      EXPECT_EQ(answer.find(raw), std::string::npos) << answer;
    }
    const pt::ptree tree = base::parse_json_text(answer);
    const std::string read =
        c.field == "error" ? tree.get<std::string>("error") : tree.get_child("players").front().second.get<std::string>("name");
    EXPECT_EQ(read, c.read);
  }
}

}  // namespace
