// The steps of a move one at a time, each where getting it wrong kills or
// freezes a connection: which sockets may be carried, the timestamp clock,
// the listener beside restored sockets, the address gone before a socket
// closes; and the capability probe.

#include <arpa/inet.h>
#include <linux/capability.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "move/address_mover.hpp"
#include "move/repair_capability.hpp"
#include "move/tcp_repair.hpp"
#include "tests/support/bridged_hosts.hpp"
#include "tests/support/wait.hpp"

namespace {

using test_support::BridgedHosts;
using Host = BridgedHosts::Host;
using namespace std::chrono_literals;

constexpr std::uint16_t service_port = 5001;

sockaddr_in ipv4(const std::string& address, std::uint16_t port) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &in.sin_addr);
  return in;
}

int listen_on(const std::string& address, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const auto where = ipv4(address, port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0 || ::listen(fd, 16) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

int connect_to(const std::string& address, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const auto where = ipv4(address, port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int accept_within(int listener, int timeout_ms) {
  pollfd ready{listener, POLLIN, 0};
  if (::poll(&ready, 1, timeout_ms) != 1) return -1;
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// What the peer of a connection sees within `timeout_ms` after writing one
// byte: "reset", "data", or "nothing".
std::string peer_hears_after_writing(int fd, int timeout_ms) {
  ::send(fd, "x", 1, MSG_NOSIGNAL);
  pollfd ready{fd, POLLIN, 0};
  if (::poll(&ready, 1, timeout_ms) != 1) return "nothing";
  char byte = 0;
  const ssize_t got = ::recv(fd, &byte, 1, MSG_DONTWAIT);
  if (got < 0 && errno == ECONNRESET) return "reset";
  return got > 0 ? "data" : "end of stream";
}

std::string echo_through(int from, int to) {
  if (::send(from, "ping", 4, MSG_NOSIGNAL) != 4) return "send failed";
  pollfd ready{to, POLLIN, 0};
  if (::poll(&ready, 1, 5000) != 1) return "nothing arrived";
  char got[4] = {};
  return ::recv(to, got, sizeof got, 0) == 4 ? std::string(got, 4) : "short read";
}

// One connection from c to a server on a's service address.
class RepairStep : public ::testing::Test {
protected:
  void SetUp() override {
    std::string reason = BridgedHosts::unavailable_reason();
    if (reason.empty()) reason = move::RepairCapability::unavailable_reason();
    if (!reason.empty()) GTEST_SKIP() << "no namespaces or TCP_REPAIR here: " << reason;
    hosts_ = std::make_unique<BridgedHosts>();
    {
      auto inside = hosts_->enter(Host::a);
      listener_ = listen_on(service(), service_port);
      ASSERT_GE(listener_, 0) << std::strerror(errno);
      mover_ = std::make_unique<move::AddressMover>();
    }
    {
      auto inside = hosts_->enter(Host::c);
      client_ = connect_to(service(), service_port);
    }
    ASSERT_GE(client_, 0) << std::strerror(errno);
    server_ = accept_within(listener_, 5000);
    ASSERT_GE(server_, 0);
    ASSERT_EQ(echo_through(client_, server_), "ping");
  }

  void TearDown() override {
    for (int fd : {server_, client_, listener_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  static std::string service() { return BridgedHosts::service_address(4); }

  // Closes the repair-mode socket and puts `image` back on a.
  int reopen_on_a(const move::ConnectionImage& image) {
    ::close(server_);
    server_ = -1;
    auto inside = hosts_->enter(Host::a);
    return move::TcpRepair::restore(image);
  }

  std::unique_ptr<BridgedHosts> hosts_;
  std::unique_ptr<move::AddressMover> mover_;
  int listener_ = -1;
  int server_ = -1;
  int client_ = -1;
};

TEST_F(RepairStep, RestoredTimestampClockGoesOnFromTheCheckpoint) {
  // A new socket's clock has no offset; the old one had a random one. A
  // TSval that went back would be dropped by the peer's PAWS check.
  const auto image = move::TcpRepair::checkpoint(server_);
  ASSERT_TRUE(image.timestamps);
  const int restored = reopen_on_a(image);
  server_ = restored;
  std::uint32_t clock = 0;
  socklen_t length = sizeof clock;
  ASSERT_EQ(::getsockopt(restored, IPPROTO_TCP, TCP_TIMESTAMP, &clock, &length), 0);
  const std::uint32_t ahead = clock - image.timestamp;  // modulo 2^32, as TCP compares them
  EXPECT_LT(ahead, 5000u) << "checkpoint " << image.timestamp << ", restored " << clock;
  move::TcpRepair::leave_repair(restored, image);
  EXPECT_EQ(echo_through(client_, restored), "ping");
  EXPECT_EQ(echo_through(restored, client_), "ping");
}

TEST_F(RepairStep, AListenerBindsBesideRestoredSocketsOnlyWithTheirAddressReuse) {
  // A socket out of repair mode holds its port like any other: a listener
  // made after it binds only if the socket has SO_REUSEADDR back, as the
  // accepted one had from its listener. Made before, it always binds. The
  // same holds for a socket that the way back takes out of repair mode.
  struct Case {
    const char* name;
    bool restored;  // or resumed where it was
    bool reuse_address;
    bool listener_binds;
  };
  const Case cases[] = {
      {"restored, address reuse carried", true, true, true},
      {"restored, address reuse dropped", true, false, false},
      {"resumed on the old host", false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = move::TcpRepair::checkpoint(server_);
    EXPECT_TRUE(image.reuse_address);
    image.reuse_address = c.reuse_address;
    ::close(listener_);
    listener_ = -1;
    if (c.restored) {
      server_ = reopen_on_a(image);
      move::TcpRepair::leave_repair(server_, image);
    } else {
      move::TcpRepair::resume(server_, image);
    }
    {
      auto inside = hosts_->enter(Host::a);
      listener_ = listen_on(service(), service_port);
    }
    const int error = errno;
    EXPECT_EQ(listener_ >= 0, c.listener_binds) << std::strerror(error);
    if (!c.listener_binds) {
      EXPECT_EQ(error, EADDRINUSE);
    }
    EXPECT_EQ(echo_through(client_, server_), "ping");
    EXPECT_EQ(echo_through(server_, client_), "ping");
    if (!c.reuse_address) {
      // Back to how the accepted socket was, for the next case.
      const int on = 1;
      ASSERT_EQ(::setsockopt(server_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
    }
  }
}

TEST_F(RepairStep, ASocketClosedWhileTheHostHoldsTheAddressResetsThePeer) {
  struct Case {
    const char* name;
    bool address_removed_first;
    const char* peer_hears;
  };
  const Case cases[] = {
      {"closed first", false, "reset"},
      {"address removed first", true, "nothing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (server_ < 0) {
      // A fresh connection for this case.
      {
        auto inside = hosts_->enter(Host::a);
        const auto held = mover_->find(*move::IpPrefix::parse(service()));
        if (!held) mover_->add(static_cast<int>(::if_nametoindex("eth0")), *move::IpPrefix::parse(BridgedHosts::service_prefix(4)));
      }
      ::close(client_);
      {
        auto inside = hosts_->enter(Host::c);
        client_ = connect_to(service(), service_port);
      }
      ASSERT_GE(client_, 0);
      server_ = accept_within(listener_, 5000);
      ASSERT_GE(server_, 0);
    }
    move::TcpRepair::checkpoint(server_);
    if (c.address_removed_first) {
      auto inside = hosts_->enter(Host::a);
      const auto held = mover_->find(*move::IpPrefix::parse(service())).value();
      mover_->remove(held.interface_index, held.prefix);
    }
    ::close(server_);
    server_ = -1;
    EXPECT_EQ(peer_hears_after_writing(client_, 500), c.peer_hears);
  }
}

TEST_F(RepairStep, AddressChangesThatCannotBeMadeSayWhy) {
  auto inside = hosts_->enter(Host::a);
  const int interface_index = static_cast<int>(::if_nametoindex("eth0"));
  const auto held = mover_->find(*move::IpPrefix::parse(service()));
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->interface_name, "eth0");
  EXPECT_EQ(held->prefix.text(), BridgedHosts::service_prefix(4));
  const auto held6 = mover_->find(*move::IpPrefix::parse(BridgedHosts::service_address(6)));
  ASSERT_TRUE(held6.has_value());
  EXPECT_EQ(held6->prefix.text(), BridgedHosts::service_prefix(6));
  EXPECT_FALSE(mover_->find(*move::IpPrefix::parse("10.213.78.1")).has_value());
  struct Case {
    const char* name;
    bool add;
    const char* prefix;
    const char* error_has;
  };
  const Case cases[] = {
      {"added twice", true, "10.213.77.100/24", "RTM_NEWADDR 10.213.77.100/24 on eth0: File exists"},
      {"removed where it is not", false, "10.213.77.200/24", "RTM_DELADDR 10.213.77.200/24 on eth0: Cannot assign"},
      {"IPv6 removed where it is not", false, "fd00:213:77::200/64", "RTM_DELADDR fd00:213:77::200/64 on eth0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto prefix = *move::IpPrefix::parse(c.prefix);
    try {
      if (c.add) {
        mover_->add(interface_index, prefix);
      } else {
        mover_->remove(interface_index, prefix);
      }
      ADD_FAILURE() << "no error";
    } catch (const move::AddressError& error) {
      EXPECT_NE(std::string(error.what()).find(c.error_has), std::string::npos) << error.what();
    }
  }
  // The mover still answers after the refusals.
  EXPECT_TRUE(mover_->find(*move::IpPrefix::parse(service())).has_value());
}

TEST(TcpRepairRefusal, OnlyEstablishedConnectionsAreCarried) {
  // Refused before repair mode, so this needs no privilege.
  const int listener = listen_on("127.0.0.1", 0);
  ASSERT_GE(listener, 0);
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length);
  const int client = connect_to("127.0.0.1", ntohs(bound.sin_port));
  ASSERT_GE(client, 0);
  const int server = accept_within(listener, 5000);
  ASSERT_GE(server, 0);
  ::shutdown(server, SHUT_WR);  // the client is now in CLOSE_WAIT
  ASSERT_TRUE(test_support::wait_until(
      [&] {
        tcp_info info{};
        socklen_t size = sizeof info;
        ::getsockopt(client, IPPROTO_TCP, TCP_INFO, &info, &size);
        return info.tcpi_state == TCP_CLOSE_WAIT;
      },
      5000ms));
  const int unconnected = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct Case {
    const char* name;
    int fd;
  };
  const Case cases[] = {{"listening", listener}, {"peer closed (CLOSE_WAIT)", client}, {"never connected", unconnected}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      move::TcpRepair::checkpoint(c.fd);
      ADD_FAILURE() << "checkpoint accepted it";
    } catch (const move::RepairError& error) {
      EXPECT_NE(std::string(error.what()).find("ESTABLISHED"), std::string::npos) << error.what();
    }
  }
  // Left as it was: the half-closed one still sends.
  EXPECT_EQ(echo_through(client, server), "ping");
  for (int fd : {listener, client, server, unconnected}) ::close(fd);
}

TEST(RepairCapabilityProbe, NamesTheMissingCapability) {
  if (::geteuid() != 0) GTEST_SKIP() << "not running as root";
  EXPECT_EQ(move::RepairCapability::unavailable_reason(), "");
  // A child without CAP_NET_ADMIN in its effective set.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    ::syscall(SYS_capget, &header, data);
    data[CAP_NET_ADMIN / 32].effective &= ~(1u << (CAP_NET_ADMIN % 32));
    std::string reason = ::syscall(SYS_capset, &header, data) == 0 ? move::RepairCapability::unavailable_reason() : "capset";
    ssize_t ignored = ::write(pipe_fds[1], reason.data(), reason.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string reason;
  char chunk[256];
  for (ssize_t got; (got = ::read(pipe_fds[0], chunk, sizeof chunk)) > 0;) reason.append(chunk, static_cast<std::size_t>(got));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_NE(reason.find("CAP_NET_ADMIN"), std::string::npos) << reason;
}

}  // namespace
