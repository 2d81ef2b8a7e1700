// The server binary as an operator meets it: its start in each run mode, its
// stops and its exit statuses. Every test here runs alone (RESOURCE_LOCK),
// because the hosting object's name is global to the machine.

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "base/shared_memory_probe.hpp"
#include "client/client.hpp"
#include "client/client_key.hpp"
#include "client/udp.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/server_dir.hpp"
#include "tests/support/server_start.hpp"
#include "tools/hosting_object.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::ChildProcess;
using test_support::ServerDir;

constexpr const char* banner = "INFO: Ombrelin Server 0.2.0 Build 32 ";
// Generous bounds: the 3072-bit key alone takes a while on a loaded machine.
constexpr auto start_timeout = 60s;
constexpr auto exit_timeout = 30s;

std::unique_ptr<ChildProcess> start_server(const ServerDir& dir) {
  return test_support::start_server(OMBRELIN_SERVER_BINARY, dir.path(), dir.output_path());
}

// The server is up once it answers a status query.
bool answers_status(const ServerDir& dir) { return test_support::wait_until_answers(dir.port(), start_timeout); }

class ServerProcess : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_FALSE(base::probe_client())
        << "a KAV_SERVER_WITH_CLIENT object exists on this machine; these tests need it absent";
  }
};

TEST_F(ServerProcess, StandAloneStartThenSigtermStopsCleanly) {
  ServerDir dir;
  auto server = start_server(dir);
  ASSERT_TRUE(dir.wait_for_log("INFO: Stand-alone Mode", start_timeout)) << testing::PrintToString(dir.log_messages());
  ASSERT_TRUE(answers_status(dir));

  auto messages = dir.log_messages();
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[0], banner);
  EXPECT_EQ(messages[1], "INFO: Stand-alone Mode");

  server->send_signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(exit_timeout), std::optional<int>(0));
  messages = dir.log_messages();
  EXPECT_EQ(messages.back(), "INFO: stop server");
  for (const auto& message : messages) {
    EXPECT_NE(message, "INFO: Stop Server") << "that line marks a failure";
    EXPECT_NE(message.rfind("ERROR: ", 0), 0u) << message;
  }
}

TEST_F(ServerProcess, SigintStopsLikeSigterm) {
  ServerDir dir;
  auto server = start_server(dir);
  ASSERT_TRUE(answers_status(dir));
  server->send_signal(SIGINT);
  EXPECT_EQ(server->wait_exit(exit_timeout), std::optional<int>(0));
  EXPECT_EQ(dir.log_messages().back(), "INFO: stop server");
}

TEST_F(ServerProcess, SigtermDuringStartUpStillStopsCleanly) {
  // The signal comes while the key is being generated, before the loop runs.
  ServerDir dir;
  auto server = start_server(dir);
  ASSERT_TRUE(dir.wait_for_log(banner, start_timeout));
  server->send_signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(start_timeout), std::optional<int>(0));
  EXPECT_EQ(dir.log_messages().back(), "INFO: stop server");
}

TEST_F(ServerProcess, SigtermWhileHandshakesAreBeingSignedStopsCleanly) {
  // The stop comes while answers are being signed or wait for a signing
  // thread: the threads are joined before the loop goes, and what they finish
  // then is dropped with the stopped loop.
  ServerDir dir;
  auto server = start_server(dir);
  ASSERT_TRUE(answers_status(dir));
  constexpr int handshakes = 16;
  const auto key = ombrelin::client::ClientKey::generate();
  std::vector<std::unique_ptr<ombrelin::client::Client>> clients;
  for (int i = 0; i < handshakes; ++i) {
    auto c = std::make_unique<ombrelin::client::Client>(key);
    c->set_pacing(0);  // every Register at once: the receive limits are lifted
    c->connect("127.0.0.1", dir.port());
    ASSERT_TRUE(c->wait_for(ombrelin::protocol::header::Admitted, 5s));
    ASSERT_TRUE(c->send_login("account", 0));
    ASSERT_TRUE(c->wait_for(ombrelin::protocol::header::LoginUnknown, 5s));
    clients.push_back(std::move(c));
  }
  for (auto& c : clients) ASSERT_TRUE(c->send_register());
  // Signing has begun; most of the others are still to do.
  ASSERT_TRUE(clients.front()->wait_for(ombrelin::protocol::header::LoginAccepted, 5s));
  server->send_signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(exit_timeout), std::optional<int>(0));
  const auto messages = dir.log_messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "INFO: stop server");
  for (const auto& message : messages) EXPECT_NE(message.rfind("ERROR: ", 0), 0u) << message;
}

TEST_F(ServerProcess, PortTakenIsAFailureWithItsErrorLine) {
  struct Case {
    const char* name;
    bool take_tcp;
  };
  for (const Case c : {Case{"tcp port taken", true}, Case{"udp port taken", false}}) {
    SCOPED_TRACE(c.name);
    ServerDir dir;
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor tcp(io);
    boost::asio::ip::udp::socket udp(io);
    if (c.take_tcp) {
      tcp.open(boost::asio::ip::tcp::v4());
      tcp.bind({boost::asio::ip::address_v4::any(), dir.port()});
      tcp.listen();
    } else {
      udp.open(boost::asio::ip::udp::v4());
      udp.bind({boost::asio::ip::address_v4::any(), dir.port()});
    }

    auto server = start_server(dir);
    // A failed start must read as a failure to a service manager or a script.
    EXPECT_EQ(server->wait_exit(start_timeout), std::optional<int>(1));
    const auto messages = dir.log_messages();
    ASSERT_EQ(messages.size(), 3u) << testing::PrintToString(messages);
    EXPECT_EQ(messages[0], banner);
    EXPECT_EQ(messages[1].rfind("ERROR: bind", 0), 0u) << messages[1];
    EXPECT_EQ(messages[2], "INFO: Stop Server");
  }
}

TEST_F(ServerProcess, UnreadableConfigMeansDefaultsWithOneErrorLineFirst) {
  // No config.json at all: the error line comes before the banner, and the
  // server takes the default port. Only look at the log: the default port
  // may be taken on this machine, which is a start failure of its own.
  ServerDir dir;
  ::unlink((dir.path() + "/config.json").c_str());
  auto server = start_server(dir);
  ASSERT_TRUE(test_support::wait_until([&] { return dir.log_messages().size() >= 3; }, start_timeout));
  server->send_signal(SIGTERM);
  server->wait_exit(exit_timeout);
  const auto messages = dir.log_messages();
  EXPECT_EQ(messages[0], "ERROR: ./config.json: No such file or directory");
  EXPECT_EQ(messages[1], banner);
}

TEST_F(ServerProcess, ALogDirectoryThatCantBeMadeIsAFailureNotACrash) {
  ServerDir dir;
  // A dangling link: "./log" does not exist and can't be created either.
  ASSERT_EQ(::symlink("/nonexistent/ombrelin-log", (dir.path() + "/log").c_str()), 0);
  auto server = start_server(dir);
  EXPECT_EQ(server->wait_exit(start_timeout), std::optional<int>(1));
  const auto output = test_support::read_text_file(dir.output_path());
  EXPECT_NE(output.find("ombrelin-server: "), std::string::npos) << output;
  EXPECT_NE(output.find("./log"), std::string::npos) << output;
}

TEST_F(ServerProcess, HostedServerStopsSoonAfterItsHostGoes) {
  ServerDir dir;
  auto object = std::make_unique<tools::HostingObject>(base::hosting_client_object_name);
  auto server = start_server(dir);
  ASSERT_TRUE(answers_status(dir));
  // A watcher probe or two pass while the host is there.
  std::this_thread::sleep_for(4500ms);
  ASSERT_TRUE(server->running());

  object.reset();
  const auto gone = std::chrono::steady_clock::now();
  // One period of 4 s plus the time of one probe; the bound leaves room for a loaded machine.
  EXPECT_EQ(server->wait_exit(20s), std::optional<int>(0));
  EXPECT_LT(std::chrono::steady_clock::now() - gone, 20s);

  const auto messages = dir.log_messages();
  ASSERT_GE(messages.size(), 4u);
  EXPECT_EQ(messages[0], banner);
  // The mode is said when it begins, and why the room stops when it ends.
  EXPECT_EQ(messages[1], "INFO: Hosted Mode: the object KAV_SERVER_WITH_CLIENT exists; the server stops when it is gone");
  EXPECT_EQ(messages[messages.size() - 2], "INFO: The hosting client is gone (no object KAV_SERVER_WITH_CLIENT); stopping");
  EXPECT_EQ(messages.back(), "INFO: stop server");
  for (const auto& message : messages) {
    EXPECT_NE(message, "INFO: Stand-alone Mode");
    EXPECT_NE(message, "INFO: Stop Server");
  }
}

}  // namespace
