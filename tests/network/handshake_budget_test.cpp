// The budget of loop time for connections in their handshake, and the
// server's gate that parks their reads while it is spent.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/cfb_stream.hpp"
#include "network/encoding.hpp"
#include "network/frame.hpp"
#include "network/handshake_budget.hpp"
#include "tests/network/server_fixture.hpp"

namespace network_test {
namespace {

struct Work {
  std::int64_t start_us;
  std::int64_t end_us;
};

struct BudgetCase {
  const char* name;
  std::vector<Work> work;
  std::int64_t asked_at_us;
  bool allows;
  std::int64_t wait_us;
};

TEST(HandshakeBudget, AllowsWorkUntilTheWindowsShareIsSpent) {
  // A budget of 2 ms in any window of 4 ms that starts with its first work.
  const std::vector<BudgetCase> cases = {
      {"nothing charged yet", {}, 0, true, 0},
      {"below the budget", {{1000, 2500}}, 2500, true, 0},
      {"spent exactly", {{1000, 3000}}, 3000, false, 2000},
      {"spent by small pieces", {{1000, 1800}, {2000, 2800}, {3000, 3400}}, 3400, false, 1600},
      {"one piece past the budget closes the window", {{0, 3900}}, 3900, false, 100},
      {"the window ends four ms after its first work", {{1000, 3000}}, 5000, true, 0},
      {"a piece after the end opens a new window", {{1000, 3000}, {5000, 6500}}, 6500, true, 0},
      {"the new window is spent by itself", {{1000, 3000}, {5000, 7000}}, 7000, false, 2000},
      {"an old window's spending is not carried", {{0, 1900}, {4000, 5000}}, 5000, true, 0},
      {"a clock that went back charges nothing", {{3000, 1000}}, 3000, true, 0},
  };
  for (const auto& c : cases) {
    network::HandshakeBudget budget(2000, 4000);
    budget.note_player(0);
    for (const auto& w : c.work) budget.charge(w.start_us, w.end_us);
    EXPECT_EQ(budget.allows(c.asked_at_us), c.allows) << c.name;
    EXPECT_EQ(budget.wait_us(c.asked_at_us), c.wait_us) << c.name;
  }
}

TEST(HandshakeBudget, LimitsNothingWithoutAPlayerReadWithinTheLastSecond) {
  struct Case {
    const char* name;
    bool player_seen;
    std::int64_t player_at_us;
    std::int64_t asked_at_us;
    bool allows;
  };
  // Spent from 1 ms to 3.5 ms: shut until 5 ms while players are about.
  const std::vector<Case> cases = {
      {"no player ever", false, 0, 3500, true},
      {"a player just now", true, 3400, 3500, false},
      {"a player a moment short of a second ago", true, 3500 - 999'999, 3500, false},
      {"a player a second ago", true, 3500 - 1'000'000, 3500, true},
  };
  for (const auto& c : cases) {
    network::HandshakeBudget budget(2000, 4000);
    if (c.player_seen) budget.note_player(c.player_at_us);
    budget.charge(1000, 3500);
    EXPECT_EQ(budget.allows(c.asked_at_us), c.allows) << c.name;
    EXPECT_EQ(budget.wait_us(c.asked_at_us), c.allows ? 0 : 1500) << c.name;
  }
}

// The gate's clock, moved by the test: the gate sees time pass only when told.
class HandshakeGateTest : public ::testing::Test {
protected:
  static constexpr std::int32_t joining_header = 20;
  static constexpr std::int32_t move_header = 21;
  static constexpr std::int32_t spend_header = 30;
  static constexpr std::int32_t parked_header = 31;
  static constexpr std::int32_t later_header = 32;

  HandshakeGateTest()
      : fixture_("\"receive_limit_1\": 100000000, \"receive_limit_2\": 200000000", [this](network::Server& server) {
          server.set_handshake_budget(network::HandshakeBudget(2000, 4000), [this] { return std::chrono::microseconds(now_us_.load()); });
        }) {
    fixture_.on_each([this](const network::Command& command) {
      const auto session = command.sender().lock();
      // The joining frame makes its session a player in the game: a user,
      // and a peer that encrypts.
      if (command.header() == joining_header) session->set_id(7);
      // The handling of this one takes the whole budget and more.
      if (command.header() == spend_header) now_us_ += 3000;
    });
  }

  // A player in the game, read from once as such, with the stream it encrypts with.
  struct Player {
    std::unique_ptr<Client> client;
    std::unique_ptr<crypto::CfbStream> encryptor;
    void send(std::int32_t header) {
      std::string frame;
      network::append_frame(frame, network::encode_payload(header, "step"), encryptor.get());
      client->write(frame);
    }
  };
  Player join_player() {
    Player player;
    player.client = std::make_unique<Client>(fixture_.port());
    player.client->write(bytes({0x05, 0x7E}));
    const auto first = fixture_.wait_seen(1);
    EXPECT_EQ(first.size(), 1u);
    if (first.empty()) return player;
    player.encryptor =
        std::make_unique<crypto::CfbStream>(crypto::CfbStream::Direction::encrypt, first[0].key, first[0].iv);
    player.send(joining_header);
    EXPECT_EQ(fixture_.wait_seen(2).size(), 2u);
    player.send(move_header);
    EXPECT_EQ(fixture_.wait_seen(3).size(), 3u);
    return player;
  }

  std::vector<std::int32_t> headers() const {
    std::vector<std::int32_t> out;
    for (const auto& s : fixture_.seen()) {
      if (!s.notice) out.push_back(s.header);
    }
    return out;
  }

  std::atomic<std::int64_t> now_us_{1'000'000};
  ServerFixture fixture_;
};

TEST_F(HandshakeGateTest, AJoinedPlayersCommandIsHandledBeforeAParkedHandshakesFramesWhichKeepTheirOrder) {
  Player player = join_player();
  ASSERT_TRUE(player.encryptor);

  Client stranger(fixture_.port());
  stranger.write(bytes({spend_header, 0x7E}));
  ASSERT_EQ(fixture_.wait_seen(4).size(), 4u);
  // The budget is spent and the gate's clock stands still: these wait in
  // the kernel, however long the player's frame takes to come.
  stranger.write(bytes({parked_header, 0x7E}));
  stranger.write(bytes({later_header, 0x7E}));
  player.send(move_header);
  ASSERT_EQ(fixture_.wait_seen(5).size(), 5u);
  EXPECT_EQ(headers(), (std::vector<std::int32_t>{5, joining_header, move_header, spend_header, move_header}));

  // The window ends: the parked read runs, the stranger's frames in the order sent.
  now_us_ += 4000;
  ASSERT_EQ(fixture_.wait_seen(7).size(), 7u);
  EXPECT_EQ(headers(), (std::vector<std::int32_t>{5, joining_header, move_header, spend_header, move_header,
                                                  parked_header, later_header}));
}

TEST_F(HandshakeGateTest, AParkedConnectionThatIsCutOffEndsWithItsNotice) {
  Player player = join_player();
  Client stranger(fixture_.port(), "127.0.0.2", true);
  stranger.write(bytes({spend_header, 0x7E}));
  ASSERT_EQ(fixture_.wait_seen(4).size(), 4u);
  stranger.write(bytes({parked_header, 0x7E}));
  // The server cuts it off while its read is parked (as the login grace
  // or a ban does); the read that runs once the budget allows finds it
  // closed and ends the session, its frame unread.
  fixture_.on_loop([this] { EXPECT_EQ(fixture_.server().ban("127.0.0.2").size(), 1u); });
  now_us_ += 4000;
  const auto seen = fixture_.wait_seen(5);
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_TRUE(seen[4].notice);
  EXPECT_EQ(headers(), (std::vector<std::int32_t>{5, joining_header, move_header, spend_header}));
}

}  // namespace
}  // namespace network_test
