// The dead-peer options (TCP_USER_TIMEOUT and keep-alive) as the kernel holds
// them on the sockets of player connections: from the settings at start, after
// a reload, and on sockets another image of the process opened.

#include "network/dead_peer_options.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "network/server.hpp"
#include "tests/network/server_fixture.hpp"

namespace network_test {
namespace {

// What the kernel holds for a socket; a negative expectation is not looked at.
struct KernelOptions {
  int user_timeout_ms;
  int keepalive;
  int idle_seconds;
  int interval_seconds;
  int probes;
};

void expect_options(int fd, const KernelOptions& expected) {
  struct Field {
    const char* name;
    int level;
    int option;
    int expected;
  };
  const Field fields[] = {
      {"TCP_USER_TIMEOUT", IPPROTO_TCP, TCP_USER_TIMEOUT, expected.user_timeout_ms},
      {"SO_KEEPALIVE", SOL_SOCKET, SO_KEEPALIVE, expected.keepalive},
      {"TCP_KEEPIDLE", IPPROTO_TCP, TCP_KEEPIDLE, expected.idle_seconds},
      {"TCP_KEEPINTVL", IPPROTO_TCP, TCP_KEEPINTVL, expected.interval_seconds},
      {"TCP_KEEPCNT", IPPROTO_TCP, TCP_KEEPCNT, expected.probes},
  };
  for (const auto& field : fields) {
    if (field.expected < 0) continue;
    EXPECT_EQ(socket_option(fd, field.level, field.option), field.expected) << field.name;
  }
}

bool has_error_line(const test_support::LogCapture& log) {
  for (const auto& message : log.messages()) {
    if (message.rfind("ERROR:", 0) == 0) return true;
  }
  return false;
}

base::Config settings(const std::string& members) {
  return base::Config("{" + members + "}", "", base::Config::Report::keep);
}

TEST(DeadPeerOptions, TheSettingsReachAdmittedAndNewConnectionsAtStartAndAtEveryReload) {
  struct Step {
    const char* name;
    std::string members;
    KernelOptions expected;
  };
  const Step steps[] = {
      {"at start", R"("dead_peer_timeout_seconds": 11, "keepalive_seconds": 7)", {11000, 1, 7, 2, 3}},
      {"probes once a second at least", R"("dead_peer_timeout_seconds": 20, "keepalive_seconds": 2)",
       {20000, 1, 2, 1, 3}},
      {"the defaults", "", {30000, 1, 30, 10, 3}},
      {"both off: no probes, the kernel's own limits",
       R"("dead_peer_timeout_seconds": 0, "keepalive_seconds": 0)", {0, 0, -1, -1, -1}},
      {"on again", R"("dead_peer_timeout_seconds": 3, "keepalive_seconds": 90)", {3000, 1, 90, 30, 3}},
  };
  test_support::LogCapture log;
  ServerFixture fixture(steps[0].members);
  std::vector<std::shared_ptr<network::Session>> sessions;
  fixture.on_each([&](const network::Command& command) {
    if (command.header() == 0x05) sessions.push_back(command.sender().lock());
  });
  std::vector<std::unique_ptr<Client>> clients;
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE(step.name);
    if (i > 0) fixture.on_loop([&] { fixture.server().reconfigure(settings(step.members)); });
    // A connection admitted under the new settings, beside those admitted before.
    clients.push_back(std::make_unique<Client>(fixture.port()));
    clients.back()->write(bytes({0x05, 0x7E}));
    ASSERT_EQ(fixture.wait_seen(clients.size()).size(), clients.size());
    fixture.on_loop([&] {
      ASSERT_EQ(sessions.size(), clients.size());
      for (std::size_t s = 0; s < sessions.size(); ++s) {
        SCOPED_TRACE("session " + std::to_string(s));
        expect_options(sessions[s]->socket().native_handle(), step.expected);
      }
    });
  }
  fixture.on_loop([&] { sessions.clear(); });
  EXPECT_FALSE(has_error_line(log));
}

TEST(DeadPeerOptions, SocketsTakenOverFromAnotherImageGetTheOptionsOfTheImageThatTakesThem) {
  // The image before set no dead-peer options at all (as builds before they
  // existed did not); the one that takes over sets its own on the listening
  // socket and on every session it adopts.
  test_support::LogCapture log;
  ServerFixture before(R"("dead_peer_timeout_seconds": 0, "keepalive_seconds": 0)");
  Client client(before.port());
  client.write(bytes({0x05, 0x7E}));
  ASSERT_TRUE(before.wait_header(0x05));
  std::vector<network::SessionState> states;
  network::InheritedSockets sockets;
  before.on_loop([&] {
    before.server().pause();
    states = before.server().export_sessions();
    // Copies of the descriptors stand for the ones an exec keeps.
    const network::InheritedSockets own = before.server().descriptors();
    sockets = {::dup(own.tcp), ::dup(own.udp)};
    for (auto& state : states) state.descriptor = ::dup(state.descriptor);
  });
  ASSERT_EQ(states.size(), 1u);
  expect_options(states[0].descriptor, {0, 0, -1, -1, -1});
  expect_options(sockets.tcp, {0, 0, -1, -1, -1});

  const base::Config after_settings = settings(R"("dead_peer_timeout_seconds": 12, "keepalive_seconds": 9)");
  network::Server after(after_settings, sockets);
  expect_options(sockets.tcp, {12000, 1, 9, 3, 3});
  std::size_t failed = 0;
  ASSERT_EQ(after.adopt_sessions(states, failed).size(), 1u);
  EXPECT_EQ(failed, 0u);
  expect_options(states[0].descriptor, {12000, 1, 9, 3, 3});
  EXPECT_EQ(after.drop_adopted(), 1u);
  EXPECT_FALSE(has_error_line(log));
}

}  // namespace
}  // namespace network_test
