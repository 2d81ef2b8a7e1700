// Players whose link dies without a word, and players behind a lossy or a
// briefly cut link: the server in a network namespace of its own, the player
// in another, joined by a veth pair, with nftables in the player's namespace
// dropping what crosses its end. A second player on the server's own
// loopback, which no rule touches, chats and watches.

#include <chrono>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/post.hpp>

#include "tests/e2e/server_fixture.hpp"
#include "tests/support/namespace_pair.hpp"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

/// Settings small enough for a test: the kernel probes after 2 s of silence,
/// then every second (a third of it, at least a second).
constexpr int keepalive_seconds = 2;
constexpr int keepalive_interval_seconds = 1;
/// What the waits for the end of a dead link allow beyond the settings: the
/// kernel's timers and the loop's pass.
constexpr auto freeing_slack = 2s;
/// Longer than a client's delayed acknowledgement.
constexpr auto ack_delay = 300ms;

class LinkTest : public ServerFixture {
protected:
  virtual int dead_peer_timeout_seconds() const = 0;

  std::string extra_settings() const override {
    return std::string(unlimited_receive) + ", \"dead_peer_timeout_seconds\": " +
           std::to_string(dead_peer_timeout_seconds()) + ", \"keepalive_seconds\": " + std::to_string(keepalive_seconds);
  }

  void SetUp() override {
    const std::string why_not = test_support::NamespacePair::unavailable_reason();
    if (!why_not.empty()) GTEST_SKIP() << "no network namespaces: " << why_not;
    pair_ = std::make_unique<test_support::NamespacePair>();
    // The listening and UDP sockets are made here, in the server's namespace.
    const auto inside = pair_->enter_server();
    ServerFixture::SetUp();
  }

  void TearDown() override {
    if (server_) ServerFixture::TearDown();
  }

  /// A player over the veth pair from the client's namespace, joined.
  std::unique_ptr<ombrelin::client::Client> remote_player() {
    return joined_player(pair_->enter_client(), test_support::NamespacePair::server_address());
  }
  /// A player on the server's loopback, joined.
  std::unique_ptr<ombrelin::client::Client> local_player() { return joined_player(pair_->enter_server(), "127.0.0.1"); }

  /// A remote and a local player, each of whom has seen the other join.
  std::pair<std::unique_ptr<ombrelin::client::Client>, std::unique_ptr<ombrelin::client::Client>> remote_and_local() {
    auto remote = remote_player();
    auto local = local_player();
    settle(*remote);
    settle(*local);
    return {std::move(remote), std::move(local)};
  }

  /// The server's count of online sessions, read on its loop.
  int active() {
    std::promise<int> count;
    auto future = count.get_future();
    boost::asio::post(server_->io_context(), [&] { count.set_value(server_->count_active()); });
    EXPECT_EQ(future.wait_for(wait_limit), std::future_status::ready);
    return future.wait_for(0s) == std::future_status::ready ? future.get() : -1;
  }

  std::string timed_out_line(const ombrelin::client::Client& c) const {
    return "INFO: Connection timed out: " + std::to_string(c.user_id()) + " from " +
           test_support::NamespacePair::client_address();
  }

  std::unique_ptr<test_support::NamespacePair> pair_;

private:
  std::unique_ptr<ombrelin::client::Client> joined_player(test_support::NamespacePair::Inside inside,
                                                          const std::string& host) {
    auto c = std::make_unique<ombrelin::client::Client>(client_key());
    c->set_pacing(0);
    c->connect(host, port_);
    // Its socket stays in the namespace it was opened in.
    { const auto leave = std::move(inside); }
    EXPECT_TRUE(c->wait_for(game::header::Admitted, wait_limit)) << "no Admitted";
    EXPECT_TRUE(c->handshake(0, true, wait_limit)) << "handshake failed";
    join(*c);
    return c;
  }
};

std::string chat_text(int number) { return "{\"text\":\"" + std::to_string(number) + "\"}"; }

class DeadLinkTest : public LinkTest {
protected:
  int dead_peer_timeout_seconds() const override { return 3; }
};

TEST_F(DeadLinkTest, APlayerWhoseLinkGoesSilentIsLoggedOutAndItsSlotFreedWithinTheTimeout) {
  struct Case {
    const char* name;
    bool chatty;  // the other player chats on, so that data waits for the silent one
    std::chrono::seconds bound;
  };
  // Quiet, only the keep-alive probes find it: silent for dead_peer_timeout_seconds
  // at a probe. With data waiting, its retransmissions go unanswered that long.
  const Case cases[] = {
      {"quiet room", false, std::chrono::seconds(std::max(keepalive_seconds + keepalive_interval_seconds, 3))},
      {"data waiting for it", true, 3s},
  };
  auto watcher = local_player();
  int chat_number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto silent = remote_player();
    settle(*watcher);
    settle(*silent);
    const int before = active();
    // Its last acknowledgements gone out first: otherwise data waits for it
    // even in a quiet room, and the probes never start.
    std::this_thread::sleep_for(ack_delay);
    pair_->drop_all();
    const auto dropped = Clock::now();
    const auto deadline = dropped + c.bound + freeing_slack;
    bool freed = false;
    while (!freed && Clock::now() < deadline) {
      if (c.chatty) {
        ASSERT_TRUE(watcher->send_message(chat_text(++chat_number)));
      }
      std::this_thread::sleep_for(100ms);
      freed = active() == before - 1;
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - dropped);
    std::cout << "[ figure   ] " << c.name << ": slot " << (freed ? "freed" : "still held") << " after "
              << took.count() << " ms" << std::endl;
    EXPECT_TRUE(freed) << "still held after " << took.count() << " ms";
    EXPECT_EQ(log_.count(timed_out_line(*silent)), 1);
    EXPECT_EQ(log_.count("INFO: Logout User: " + std::to_string(silent->user_id())), 1);
    // The watcher is served on, and learns that the silent one went.
    EXPECT_TRUE(watcher->round_trip(wait_limit));
    pair_->pass_all();
  }
}

class LossyLinkTest : public LinkTest {
protected:
  // Long enough that five retransmissions of one segment in a row (about 3 s
  // of back-off) are needed to end a connection over a link that merely loses.
  int dead_peer_timeout_seconds() const override { return 5; }
};

TEST_F(LossyLinkTest, APlayerBehindALinkThatLosesThreePercentStaysAndRelays) {
  // Both chat for twice the timeout; every message reaches both.
  constexpr int rounds = 10;
  constexpr int messages_per_round = 10;
  constexpr auto message_interval = 100ms;
  auto [remote, local] = remote_and_local();
  pair_->drop_at_random(3);
  std::size_t remote_relays = 0;
  std::size_t local_relays = 0;
  for (int round = 0; round < rounds; ++round) {
    for (int i = 0; i < messages_per_round; ++i) {
      ASSERT_TRUE(remote->send_message(chat_text(round * messages_per_round + i)));
      ASSERT_TRUE(local->send_message(chat_text(-(round * messages_per_round + i))));
      std::this_thread::sleep_for(message_interval);
    }
    remote_relays += with_header(settle(*remote), game::header::MessageRelay).size();
    local_relays += with_header(settle(*local), game::header::MessageRelay).size();
    ASSERT_EQ(log_.count(timed_out_line(*remote)), 0) << "cut off in round " << round;
  }
  // Each one's round trip has passed its own messages; the second collects the other's.
  remote_relays += with_header(settle(*remote), game::header::MessageRelay).size();
  local_relays += with_header(settle(*local), game::header::MessageRelay).size();
  pair_->pass_all();
  EXPECT_EQ(remote_relays, 2u * rounds * messages_per_round);
  EXPECT_EQ(local_relays, 2u * rounds * messages_per_round);
  EXPECT_EQ(active(), 2);
}

TEST_F(LossyLinkTest, APartitionShorterThanTheTimeoutKeepsThePlayerAndWhatWaitedArrivesAfter) {
  constexpr int messages = 10;
  constexpr auto partition = 2500ms;
  auto [remote, local] = remote_and_local();
  pair_->drop_all();
  const auto cut = Clock::now();
  for (int i = 0; i < messages; ++i) {
    ASSERT_TRUE(local->send_message(chat_text(i)));
    std::this_thread::sleep_for(200ms);
  }
  std::this_thread::sleep_until(cut + partition);
  pair_->pass_all();
  const Commands relays = with_header(settle(*remote), game::header::MessageRelay);
  ASSERT_EQ(relays.size(), static_cast<std::size_t>(messages));
  for (int i = 0; i < messages; ++i) {
    const auto relay = ombrelin::client::parse_message_relay(relays[static_cast<std::size_t>(i)].body());
    ASSERT_TRUE(relay);
    EXPECT_EQ(relay->message, chat_text(i));
  }
  EXPECT_EQ(log_.count(timed_out_line(*remote)), 0);
  EXPECT_EQ(active(), 2);
}

}  // namespace
}  // namespace e2e
