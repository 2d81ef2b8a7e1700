// What the operator's console asks of the server: the list of admitted
// sessions, kicking a user, bans that close sessions and keep addresses out,
// and the counters the metrics read.

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "network/encoding.hpp"
#include "network/server.hpp"
#include "tests/network/server_fixture.hpp"

namespace network_test {
namespace {

// Three sessions: 127.0.0.1 with user 7, 127.0.0.2 with user 8, 127.0.0.3 with none.
class OperatorTest : public ::testing::Test {
protected:
  // The react callback runs before the fixture records the command, so once two commands are seen
  // both ids are already set. The third client sends nothing and keeps id 0.
  void SetUp() override {
    fixture_.on_each([](const network::Command& command) {
      if (command.header() == 0x20) {
        command.sender().lock()->set_id(static_cast<std::int32_t>(network::BodyReader(command.body()).read_u8()));
      }
    });
    const char* sources[] = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};
    // Each constructor waits for the Admitted frame before the next client connects. This fixes
    // the order of the sessions, which the expected lists below rely on.
    for (const char* source : sources) clients_.push_back(std::make_unique<Client>(fixture_.port(), source, true));
    clients_[0]->write(bytes({0x20, 7, 0x7E}));
    clients_[1]->write(bytes({0x20, 8, 0x7E}));
    ASSERT_EQ(fixture_.wait_seen(2).size(), 2u);
  }

  // The server's sessions belong to the loop thread, so the list is taken there. on_loop() blocks
  // until the work is done, which lets the lambda write to a local by reference.
  std::vector<network::PlayerView> players() {
    std::vector<network::PlayerView> views;
    fixture_.on_loop([&] { views = fixture_.server().players(); });
    return views;
  }

  static std::vector<std::string> addresses(const std::vector<network::PlayerView>& views) {
    std::vector<std::string> out;
    for (const auto& view : views) out.push_back(view.address + "#" + std::to_string(view.id));
    return out;
  }

  // The order of these members matters: the log capture exists before the server starts and
  // outlives its thread, and the clients are destroyed first, while the server still runs.
  test_support::LogCapture log_;
  ServerFixture fixture_;
  std::vector<std::unique_ptr<Client>> clients_;
};

TEST_F(OperatorTest, PlayersListsEveryOpenSessionWithItsTraffic) {
  const auto views = players();
  EXPECT_EQ(addresses(views), (std::vector<std::string>{"127.0.0.1#7", "127.0.0.2#8", "127.0.0.3#0"}));
  for (const auto& view : views) {
    SCOPED_TRACE(view.address);
    EXPECT_EQ(view.state, view.id != 0 ? "registered" : "connected");
    EXPECT_FALSE(view.encrypted);
    EXPECT_FALSE(view.peer_encrypts);
    // Admitted: two bytes out to each; three in from the two that sent a frame.
    EXPECT_EQ(view.sent_bytes, 2u);
    EXPECT_EQ(view.received_bytes, view.id != 0 ? 3u : 0u);
    EXPECT_EQ(view.queued_bytes, 0u);
  }
  clients_[2].reset();
  // The third thing seen, after the two commands of SetUp(), is the disconnect notice. Waiting for
  // it keeps the next list from being taken before the server has noticed the close.
  ASSERT_TRUE(fixture_.wait_seen(3).back().notice);
  EXPECT_EQ(addresses(players()), (std::vector<std::string>{"127.0.0.1#7", "127.0.0.2#8"}));
}

TEST_F(OperatorTest, KickClosesTheUsersSessionTheOrdinaryWay) {
  std::vector<network::PlayerView> kicked;
  fixture_.on_loop([&] { kicked = fixture_.server().kick(8); });
  EXPECT_EQ(addresses(kicked), std::vector<std::string>{"127.0.0.2#8"});
  EXPECT_TRUE(clients_[1]->closed_by_peer());
  // The disconnect routine ran, as it does when the peer closes.
  const auto seen = fixture_.wait_seen(3);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(seen.back().notice);
  // The notice still carries the user id of the session that ended.
  EXPECT_EQ(seen.back().body, network::encode_u32(8));

  struct Case {
    const char* name;
    std::int32_t id;
  };
  const Case nobody[] = {{"kicked already", 8}, {"no such user", 9}, {"the id of sessions without a user", 0}};
  for (const auto& c : nobody) {
    SCOPED_TRACE(c.name);
    fixture_.on_loop([&] { kicked = fixture_.server().kick(c.id); });
    EXPECT_TRUE(kicked.empty());
  }
  EXPECT_EQ(addresses(players()), (std::vector<std::string>{"127.0.0.1#7", "127.0.0.3#0"}));
  network::ServerStats stats;
  fixture_.on_loop([&] { stats = fixture_.server().stats(); });
  // Four kicks were asked for, but the counter follows sessions closed, not calls.
  EXPECT_EQ(stats.kicked_sessions, 1u);
}

TEST_F(OperatorTest, ABanClosesEveryMatchAndKeepsTheAddressOutUntilLifted) {
  std::vector<network::PlayerView> closed;
  fixture_.on_loop([&] { closed = fixture_.server().ban("127.0.0.[12]*"); });
  // Wildcards as the blocking patterns have them: '[' is no class, so nothing matches.
  EXPECT_TRUE(closed.empty());
  fixture_.on_loop([&] { closed = fixture_.server().ban("127.0.0.?"); });
  EXPECT_EQ(addresses(closed), (std::vector<std::string>{"127.0.0.1#7", "127.0.0.2#8", "127.0.0.3#0"}));
  for (auto& client : clients_) EXPECT_TRUE(client->closed_by_peer());
  EXPECT_TRUE(log_.wait_for("INFO: Banned session: 7 from 127.0.0.1"));
  EXPECT_EQ(log_.count("INFO: Banned session: 0 from 127.0.0.3"), 1);

  // A newcomer from a banned address gets nothing and is closed.
  Client banned(fixture_.port(), "127.0.0.4", false);
  EXPECT_EQ(banned.read_bytes(1), "");
  EXPECT_TRUE(log_.wait_for("INFO: Blocked IP Address: 127.0.0.4"));

  std::vector<std::string> bans;
  bool lifted = false;
  bool lifted_again = true;
  // All three calls share one piece of loop work, so nothing else on the loop can come between the
  // listing and the two unbans.
  fixture_.on_loop([&] {
    bans = fixture_.server().bans();
    lifted = fixture_.server().unban("127.0.0.?");
    lifted_again = fixture_.server().unban("127.0.0.?");
  });
  EXPECT_EQ(bans, (std::vector<std::string>{"127.0.0.[12]*", "127.0.0.?"}));
  EXPECT_TRUE(lifted);
  EXPECT_FALSE(lifted_again);
  // The check is in the constructor, which expects the Admitted frame.
  Client welcome(fixture_.port(), "127.0.0.4", true);

  network::ServerStats stats;
  fixture_.on_loop([&] { stats = fixture_.server().stats(); });
  EXPECT_EQ(stats.banned_sessions, 3u);
  EXPECT_EQ(stats.blocked_connections, 1u);
  // Three from SetUp(), the blocked one and the welcome one: a connection refused by a ban still
  // counts as accepted, but not as a banned session.
  EXPECT_EQ(stats.accepted_connections, 5u);
}

TEST_F(OperatorTest, PatternsThatCannotBeBannedAreRefusedAndChangeNothing) {
  struct Case {
    const char* name;
    std::string pattern;
  };
  const Case cases[] = {
      {"empty", ""},
      {"too long", std::string(network::max_ban_pattern_bytes + 1, '1')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool refused = false;
    // The exception is caught inside the posted work because it is thrown on the server's thread.
    // Leaving the work, it would skip the promise in on_loop() and never reach the test.
    fixture_.on_loop([&] {
      try {
        fixture_.server().ban(c.pattern);
      } catch (const std::invalid_argument&) {
        refused = true;
      }
    });
    EXPECT_TRUE(refused);
  }
  // The same pattern twice is one ban; past the bound, none is added.
  std::size_t count = 0;
  bool refused_past_bound = false;
  fixture_.on_loop([&] {
    auto& server = fixture_.server();
    server.ban("10.0.0.1");
    server.ban("10.0.0.1");
    for (std::size_t i = 1; i < network::max_bans; ++i) server.ban("10.1." + std::to_string(i));
    try {
      server.ban("10.2.0.1");
    } catch (const std::invalid_argument&) {
      refused_past_bound = true;
    }
    count = server.bans().size();
  });
  EXPECT_TRUE(refused_past_bound);
  EXPECT_EQ(count, network::max_bans);
  // None of the patterns matches a loopback client, so every session is still open.
  EXPECT_EQ(players().size(), 3u);
}

TEST_F(OperatorTest, CountersFollowTrafficBanishmentsAndRelays) {
  network::ServerStats before;
  fixture_.on_loop([&] { before = fixture_.server().stats(); });
  EXPECT_EQ(before.accepted_connections, 3u);
  // The two-byte Admitted frame to each of three clients; the six bytes received are two
  // three-byte frames.
  EXPECT_EQ(before.tcp_sent_bytes, 6u);
  EXPECT_EQ(before.tcp_received_bytes, 6u);

  const network::Command relay(0x06, "move");
  fixture_.on_loop([&] {
    // Leaves out user 7 and, with group -1, reaches every group. The session without a user gets
    // the relay too.
    fixture_.server().broadcast_except(relay, 7, -1, false);
    // Nobody has id 9, so this makes two relays, not three.
    fixture_.server().send_to_each(network::Command(0x15, "m"), {7, 8, 9});
  });
  EXPECT_EQ(clients_[1]->read_frame(), bytes({0x06, 'm', 'o', 'v', 'e', 0x7E}));
  EXPECT_EQ(clients_[2]->read_frame(), bytes({0x06, 'm', 'o', 'v', 'e', 0x7E}));
  EXPECT_EQ(clients_[0]->read_frame(), bytes({0x15, 'm', 0x7E}));
  EXPECT_EQ(clients_[1]->read_frame(), bytes({0x15, 'm', 0x7E}));

  // Past the default receive_limit_2 of 100 bytes a second.
  clients_[2]->write(std::string(150, '\x7E'));
  EXPECT_TRUE(clients_[2]->closed_by_peer());
  ASSERT_TRUE(log_.wait_for("INFO: Banished session: 0 from 127.0.0.3"));

  network::ServerStats after;
  fixture_.on_loop([&] { after = fixture_.server().stats(); });
  // Relays are counted per receiving session under the command's header, not per call: one
  // broadcast to two sessions gives 2.
  EXPECT_EQ(after.relays_by_header[0x06], 2u);
  EXPECT_EQ(after.relays_by_header[0x15], 2u);
  // "move" makes a six-byte frame and "m" a three-byte one, each sent twice: 18 bytes more.
  EXPECT_EQ(after.tcp_sent_bytes, before.tcp_sent_bytes + 2 * 6 + 2 * 3);
  EXPECT_EQ(after.banishments, 1u);
  // Only a lower bound: how many of the 150 bytes one read brings in is not fixed, but 101 are
  // needed for the banishment.
  EXPECT_GE(after.tcp_received_bytes, before.tcp_received_bytes + 101);
}

}  // namespace
}  // namespace network_test
