#pragma once

// A real server on 127.0.0.1 (network::Server, AccountStore, CommandHandler
// with the server's 3072-bit key) running on its own thread, and clients of
// the client library to talk to it through sockets.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include "base/config.hpp"
#include "client/client.hpp"
#include "client/client_key.hpp"
#include "client/messages.hpp"
#include "crypto/server_key.hpp"
#include "game/account_store.hpp"
#include "game/command_handler.hpp"
#include "game/messages.hpp"
#include "network/command.hpp"
#include "network/server.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/net.hpp"

namespace e2e {

using namespace std::chrono_literals;
using Commands = std::vector<ombrelin::client::Command>;

/// Every wait of these tests is bounded by this.
constexpr ombrelin::client::Timeout wait_limit{5000};
/// Receive limits so high that no test client is throttled or banished.
constexpr const char* unlimited_receive = "\"receive_limit_1\": 1000000000, \"receive_limit_2\": 1000000000";

/// The server's key, generated once for the whole test program.
inline const crypto::ServerKey& server_key() {
  static const crypto::ServerKey key;
  return key;
}

/// One client key pair shared by every client of the test program.
inline std::shared_ptr<const ombrelin::client::ClientKey> client_key() {
  static const auto key = ombrelin::client::ClientKey::generate();
  return key;
}

inline std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (const int v : values) out.push_back(static_cast<char>(v));
  return out;
}

/// The commands of `commands` that have `header`, in order.
inline Commands with_header(const Commands& commands, std::int32_t header) {
  Commands out;
  for (const auto& command : commands) {
    if (command.header() == header) out.push_back(command);
  }
  return out;
}

/// The server with its account store and handler; started in SetUp, stopped
/// and joined in TearDown.
class ServerFixture : public ::testing::Test {
protected:
  /// Settings added to {"port": N, ...}; the default lifts the receive limits.
  virtual std::string extra_settings() const { return unlimited_receive; }
  /// How long an offline account outlives its logout.
  virtual std::chrono::milliseconds purge_delay() const { return 60s; }
  /// What signs the answers to Register; asked once, before the loop starts.
  /// Nothing: the handler signs on the loop thread.
  virtual game::Signer signer() { return {}; }
  /// The steady clock of the accounts each address may register; asked once,
  /// before the loop starts. Nothing: the handler's own.
  virtual network::MillisecondsClock registration_clock() { return {}; }
  /// Runs once the loop has stopped, before the handler and the server go:
  /// a test's signer lets go here of what it still holds.
  virtual void after_loop_stopped() {}

  void SetUp() override {
    port_ = test_support::free_port();
    const std::string overrides = "{\"port\": " + std::to_string(port_) + ", " + extra_settings() + "}";
    const std::string config_path = dir_.path() + "/config.json";
    std::ofstream(config_path) << "{}";
    config_ = std::make_unique<base::Config>(overrides, config_path);
    accounts_ = std::make_unique<game::AccountStore>(dir_.path() + "/account.db", purge_delay());
    server_ = std::make_unique<network::Server>(
        *config_, [this] {
          const std::int64_t pinned = pinned_seconds_.load();
          return std::chrono::seconds((pinned != 0 ? pinned : network::steady_seconds().count()) +
                                      clock_offset_seconds_.load());
        });
    handler_ = std::make_unique<game::CommandHandler>(*server_, *accounts_, server_key(), *config_,
                                                      [this] { return now(); }, signer());
    if (auto clock = registration_clock()) handler_->set_registration_clock(std::move(clock));
    auto handler = std::make_shared<network::Handler>(
        [command_handler = handler_.get()](network::Command command) { (*command_handler)(std::move(command)); });
    thread_ = std::thread([this, handler] {
      try {
        server_->run(handler);
      } catch (...) {
        loop_error_ = std::current_exception();
      }
    });
  }

  void TearDown() override {
    server_->stop();
    thread_.join();
    after_loop_stopped();
    handler_.reset();
    server_.reset();
    accounts_.reset();
    EXPECT_FALSE(loop_error_) << "the network loop ended with an error";
  }

  /// Stamps chat envelopes with `time` from now on.
  void pin_clock(const boost::posix_time::ptime& time) {
    std::lock_guard<std::mutex> lock(clock_mutex_);
    pinned_time_ = time;
  }

  /// Moves the sessions' clock (metering, log budgets, the Login and Register
  /// allowance) `seconds` ahead of the system's.
  void advance_session_clock(std::int64_t seconds) { clock_offset_seconds_ += seconds; }
  /// Stops the sessions' clock at the system's second now; advance_session_clock still moves it.
  void pin_session_clock() { pinned_seconds_ = network::steady_seconds().count(); }

  /// A client that is connected and has seen Admitted.
  std::unique_ptr<ombrelin::client::Client> connect() {
    auto c = std::make_unique<ombrelin::client::Client>(client_key());
    // The tests set the limits they mean to meet; the client doesn't pace unless told.
    c->set_pacing(0);
    c->connect("127.0.0.1", port_);
    EXPECT_TRUE(c->wait_for(game::header::Admitted, wait_limit)) << "no Admitted";
    return c;
  }

  /// A client that has logged in, said Hello and encrypts what it sends.
  std::unique_ptr<ombrelin::client::Client> player(std::uint16_t udp_port = 0) {
    auto c = connect();
    EXPECT_TRUE(c->handshake(udp_port, true, wait_limit)) << "handshake failed";
    return c;
  }

  /// Sends an empty Join over `c` and waits for its answer: from then on the
  /// other players are told of every change of its user.
  static void join(ombrelin::client::Client& c) {
    EXPECT_TRUE(c.send_join({}));
    EXPECT_TRUE(c.round_trip(wait_limit)) << "no answer after the Join of user " << c.user_id();
  }

  /// A round trip that must succeed; the commands that came before its answer.
  static Commands settle(ombrelin::client::Client& c) {
    auto before = c.round_trip(wait_limit);
    EXPECT_TRUE(before) << "no answer to the round trip of user " << c.user_id();
    return before ? *before : Commands{};
  }

  /// A round trip about `probe_user` for a client without a user of its own.
  static Commands settle(ombrelin::client::Client& c, std::uint32_t probe_user) {
    auto before = c.round_trip(probe_user, wait_limit);
    EXPECT_TRUE(before) << "no answer to the round trip about user " << probe_user;
    return before ? *before : Commands{};
  }

  /// The user's data since `since`, asked over `c`.
  static std::optional<ombrelin::client::UserDataMessage> user_data(ombrelin::client::Client& c, std::uint32_t id,
                                                          std::uint32_t since = 0) {
    if (!c.send_user_data_request(id, since)) return std::nullopt;
    const auto answer = c.wait_for(game::header::UserData, wait_limit);
    if (!answer) return std::nullopt;
    return ombrelin::client::parse_user_data(answer->body());
  }

  std::string receive_line(std::int32_t header, std::size_t body_bytes) const {
    return base::format_message("INFO: Receive: 0x%08x %dbyte from 127.0.0.1", header, body_bytes);
  }

  test_support::LogCapture log_;
  test_support::TempDir dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<base::Config> config_;
  std::unique_ptr<game::AccountStore> accounts_;
  std::unique_ptr<network::Server> server_;
  std::unique_ptr<game::CommandHandler> handler_;

private:
  boost::posix_time::ptime now() {
    std::lock_guard<std::mutex> lock(clock_mutex_);
    return pinned_time_ ? *pinned_time_ : game::utc_now();
  }

  std::thread thread_;
  std::exception_ptr loop_error_;
  std::atomic<std::int64_t> clock_offset_seconds_{0};
  std::atomic<std::int64_t> pinned_seconds_{0};
  std::mutex clock_mutex_;
  std::optional<boost::posix_time::ptime> pinned_time_;
};

}  // namespace e2e
