// Who gives way when the room is full, against a real server on 127.0.0.1 with
// clients of several loopback addresses.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/network/server_fixture.hpp"

namespace network_test {
namespace {

constexpr const char* home = "127.0.0.1";
constexpr const char* other = "127.0.0.2";
constexpr const char* third = "127.0.0.3";
// Header 0x21 stands for Register here: it gives the session a user id.
constexpr int register_header = 0x21;
const std::string login = bytes({0x08, 0x7E});
const std::string registration = bytes({register_header, 0x7E});
const std::string refused = bytes({0x0F, 0x7E});
const std::string admitted = bytes({0x0A, 0x7E});

class FullRoomTest : public ::testing::Test {
protected:
  void start(const std::string& settings) {
    fixture_ = std::make_unique<ServerFixture>(settings);
    fixture_->on_each([](const network::Command& command) {
      if (command.header() == register_header) command.sender().lock()->set_id(7);
    });
  }

  /// `count` admitted clients from `source`, each having sent `sends`, once the
  /// handler has seen all of it.
  void fill(int count, const char* source, const std::string& sends) {
    for (int i = 0; i < count; ++i) {
      holders_.push_back(std::make_unique<Client>(fixture_->port(), source, true));
      if (!sends.empty()) {
        holders_.back()->write(sends);
        expected_seen_ += static_cast<std::size_t>(std::count(sends.begin(), sends.end(), '\x7E'));
      }
    }
    ASSERT_GE(fixture_->wait_seen(expected_seen_).size(), expected_seen_);
  }

  /// What a newcomer from `source` reads first: Admitted or Refused.
  std::string newcomer(const char* source) {
    newcomers_.push_back(std::make_unique<Client>(fixture_->port(), source, false));
    return newcomers_.back()->read_bytes(2);
  }

  /// Whether holder `index` was cut off; one that was not sees nothing.
  bool cut_off(std::size_t index) {
    holders_[index]->set_timeout(200);
    return holders_[index]->reset_by_peer();
  }

  test_support::LogCapture log_;
  std::unique_ptr<ServerFixture> fixture_;
  std::vector<std::unique_ptr<Client>> holders_;
  std::vector<std::unique_ptr<Client>> newcomers_;
  std::size_t expected_seen_ = 0;
};

TEST_F(FullRoomTest, AnotherAddressTakesTheSlotOfTheHoldersOldestLoginInProgress) {
  start("\"capacity\": 4");
  fill(4, home, login);
  EXPECT_EQ(admitted, newcomer(other));
  ASSERT_TRUE(log_.wait_for("INFO: Gave way to a newcomer: 127.0.0.1"));
  EXPECT_TRUE(cut_off(0));
  for (std::size_t i = 1; i < holders_.size(); ++i) EXPECT_FALSE(cut_off(i)) << i;
  // 3 against 1: the home address still holds two more, so it gives way again;
  // at 2 against 2 a third newcomer of the other address is refused.
  EXPECT_EQ(admitted, newcomer(other));
  EXPECT_TRUE(cut_off(1));
  EXPECT_EQ(refused, newcomer(other));
  EXPECT_EQ(log_.count("INFO: Gave way to a newcomer: 127.0.0.1"), 2);
  // A third address finds both at 2: the older candidate goes.
  EXPECT_EQ(admitted, newcomer(third));
  EXPECT_TRUE(cut_off(2));
  EXPECT_FALSE(cut_off(3));
}

TEST_F(FullRoomTest, OneAddressFillsAFreeRoomAtOnceAndIsRefusedBeyondItAsBefore) {
  // A burst of one address (a LAN party, a load test) takes every free slot;
  // full, it can take nobody's place but its own.
  start("\"capacity\": 12");
  fill(12, home, login);
  EXPECT_EQ(0, log_.count("INFO: Refused Session"));
  EXPECT_EQ(refused, newcomer(home));
  EXPECT_EQ(0, log_.count("INFO: Gave way to a newcomer: 127.0.0.1"));
  for (std::size_t i = 0; i < holders_.size(); ++i) EXPECT_FALSE(cut_off(i)) << i;
}

TEST_F(FullRoomTest, RegisteredPlayersNeverGiveWay) {
  start("\"capacity\": 3");
  fill(3, home, login + registration);
  for (const char* source : {other, third, home}) {
    SCOPED_TRACE(source);
    EXPECT_EQ(refused, newcomer(source));
  }
  EXPECT_EQ(3, log_.count("INFO: Refused Session"));
  for (std::size_t i = 0; i < holders_.size(); ++i) EXPECT_FALSE(cut_off(i)) << i;
}

TEST_F(FullRoomTest, ASilentConnectionGoesBeforeOnesThatSentLogin) {
  struct Case {
    const char* name;
    std::int64_t wait_ms;
    const char* newcomer;
    bool admitted;
  };
  const Case cases[] = {
      {"another address: the silent one, though it is the newest", 0, other, true},
      {"its own address, before the login start: refused", 9'999, home, false},
      {"its own address, silent for the login start", 10'000, home, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    holders_.clear();
    newcomers_.clear();
    expected_seen_ = 0;
    start("\"capacity\": 3, \"login_start_seconds\": 10");
    fill(2, home, login);
    fill(1, home, "");
    fixture_->advance_ms(c.wait_ms);
    EXPECT_EQ(c.admitted ? admitted : refused, newcomer(c.newcomer));
    EXPECT_EQ(c.admitted, cut_off(2));
    EXPECT_FALSE(cut_off(0));
    EXPECT_FALSE(cut_off(1));
  }
}

TEST_F(FullRoomTest, NewConnectionsPerAddressAreBoundedWhileTheRoomIsFull) {
  // Every holder is silent past the login start, so each newcomer within the
  // bound takes one's place.
  start("\"capacity\": 4, \"login_start_seconds\": 1, \"full_room_connections_per_second\": 2");
  fill(4, home, "");
  fixture_->advance_ms(1'000);
  EXPECT_EQ(admitted, newcomer(other));
  EXPECT_EQ(admitted, newcomer(other));
  EXPECT_EQ(refused, newcomer(other));
  EXPECT_EQ(refused, newcomer(other));
  // Another address has its own allowance.
  EXPECT_EQ(admitted, newcomer(third));
  // Half a second brings the other address one more.
  fixture_->advance_ms(500);
  EXPECT_EQ(admitted, newcomer(other));
  EXPECT_EQ(refused, newcomer(other));
  EXPECT_EQ(log_.count("INFO: Gave way to a newcomer: 127.0.0.1"), 4);
  for (std::size_t i = 0; i < holders_.size(); ++i) EXPECT_TRUE(cut_off(i)) << i;
}

}  // namespace
}  // namespace network_test
