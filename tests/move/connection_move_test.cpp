// Established connections moved between hosts of the test's own (network
// namespaces on one bridge): checkpointed on a, closed there in repair mode,
// restored on b with the service address, and the way back to a when b fails.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <linux/sockios.h>
#include <net/if.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "move/address_announcer.hpp"
#include "move/address_mover.hpp"
#include "move/repair_capability.hpp"
#include "move/tcp_repair.hpp"
#include "tests/support/bridged_hosts.hpp"
#include "tests/support/system_command.hpp"
#include "tests/support/wait.hpp"

namespace {

using test_support::BridgedHosts;
using Host = BridgedHosts::Host;
using namespace std::chrono_literals;

constexpr std::uint16_t service_port = 5000;
constexpr std::chrono::seconds settle_timeout{20};
/// What one connection leaves unread on a, over the size of one repair-queue write.
constexpr std::size_t large_unread_bytes = 300 * 1000;

// The byte at `offset` of one direction of one connection: a reordered,
// lost or repeated byte reads as a wrong one.
std::uint8_t pattern(std::size_t stream_id, std::uint64_t offset) {
  std::uint64_t x = offset * 0x9E3779B97F4A7C15ull ^ (stream_id + 1) * 0xBF58476D1CE4E5B9ull;
  x ^= x >> 29;
  x *= 0x94D049BB133111EBull;
  return static_cast<std::uint8_t>(x >> 56);
}

// One direction of a connection: what the writer has handed to its socket
// and what the reader has taken out and checked.
struct Stream {
  std::size_t id = 0;
  std::uint64_t target = 0;
  std::uint64_t written = 0;
  std::uint64_t read = 0;
  std::uint64_t wrong_bytes = 0;
  bool ended = false;  // EOF or an error on the reading end
};

// Writes pattern bytes toward the stream's target; how many the socket took.
void write_toward_target(int fd, Stream& stream) {
  std::vector<std::uint8_t> chunk;
  while (stream.written < stream.target) {
    chunk.resize(static_cast<std::size_t>(std::min<std::uint64_t>(stream.target - stream.written, 64 * 1024)));
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = pattern(stream.id, stream.written + i);
    const ssize_t put = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (put <= 0) return;
    stream.written += static_cast<std::uint64_t>(put);
  }
}

void read_available(int fd, Stream& stream) {
  std::uint8_t chunk[64 * 1024];
  for (;;) {
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) stream.ended = true;
    if (got <= 0) return;
    for (ssize_t i = 0; i < got; ++i) {
      if (chunk[i] != pattern(stream.id, stream.read + static_cast<std::uint64_t>(i))) ++stream.wrong_bytes;
    }
    stream.read += static_cast<std::uint64_t>(got);
  }
}

void set_option(int fd, int level, int option, int value) {
  ASSERT_EQ(::setsockopt(fd, level, option, &value, sizeof value), 0) << std::strerror(errno);
}

int get_option(int fd, int level, int option) {
  int value = -1;
  socklen_t length = sizeof value;
  ::getsockopt(fd, level, option, &value, &length);
  return value;
}

int ioctl_value(int fd, unsigned long request) {
  int value = -1;
  ::ioctl(fd, request, &value);
  return value;
}

sockaddr_storage address_of(const std::string& text, std::uint16_t port, socklen_t& length) {
  sockaddr_storage storage{};
  if (text.find(':') == std::string::npos) {
    auto& in = reinterpret_cast<sockaddr_in&>(storage);
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    ::inet_pton(AF_INET, text.c_str(), &in.sin_addr);
    length = sizeof in;
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(storage);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    ::inet_pton(AF_INET6, text.c_str(), &in6.sin6_addr);
    length = sizeof in6;
  }
  return storage;
}

// A listening socket on the service address (in the calling thread's
// namespace), or -1 with errno set.
int listen_on(const std::string& address, bool reuse_address) {
  socklen_t length = 0;
  const auto where = address_of(address, service_port, length);
  const int fd = ::socket(where.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = reuse_address ? 1 : 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&where), length) != 0 || ::listen(fd, 256) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

int connect_to(const std::string& address) {
  socklen_t length = 0;
  const auto where = address_of(address, service_port, length);
  const int fd = ::socket(where.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&where), length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int accept_within(int listener, std::chrono::milliseconds timeout) {
  pollfd ready{listener, POLLIN, 0};
  if (::poll(&ready, 1, static_cast<int>(timeout.count())) != 1) return -1;
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// What a byte codec of the state would do with an image: every field that
// visit_fields names written out and read back into a fresh image. A field
// the walk forgot arrives as its default and breaks the restore.
struct FieldWriter {
  std::vector<std::uint8_t> bytes;
  template <class T>
  void operator()(const char*, const T& field) {
    if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
      const auto size = static_cast<std::uint32_t>(field.size());
      put(&size, sizeof size);
      put(field.data(), field.size());
    } else {
      static_assert(std::is_trivially_copyable_v<T>);
      put(&field, sizeof field);
    }
  }
  void put(const void* data, std::size_t size) {
    if (size == 0) return;
    const auto* begin = static_cast<const std::uint8_t*>(data);
    bytes.insert(bytes.end(), begin, begin + size);
  }
};

struct FieldReader {
  const std::vector<std::uint8_t>& bytes;
  std::size_t at = 0;
  template <class T>
  void operator()(const char*, T& field) {
    if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
      std::uint32_t size = 0;
      take(&size, sizeof size);
      field.resize(size);
      take(field.data(), size);
    } else {
      take(&field, sizeof field);
    }
  }
  void take(void* data, std::size_t size) {
    ASSERT_LE(at + size, bytes.size());
    if (size == 0) return;
    std::memcpy(data, bytes.data() + at, size);
    at += size;
  }
};

move::ConnectionImage through_codec(const move::ConnectionImage& image) {
  FieldWriter writer;
  move::visit_fields(image, writer);
  move::ConnectionImage copy;
  FieldReader reader{writer.bytes};
  move::visit_fields(copy, reader);
  EXPECT_EQ(reader.at, writer.bytes.size());
  return copy;
}

// A player's connection: the server's end on a (later b), the client's on c.
struct Connection {
  int server_fd = -1;
  int client_fd = -1;
  Stream to_client;
  Stream to_server;
  std::vector<std::uint8_t> server_backlog;  // never-sent bytes a restored socket did not take yet
};

// The server's non-TCP options, set on a and expected back on b.
struct ServerOptions {
  int keepalive_idle_seconds = 17;
  int keepalive_interval_seconds = 5;
  int keepalive_probes = 4;
  int user_timeout_ms = 12345;
};

class ConnectionMove : public ::testing::TestWithParam<int> {
protected:
  void SetUp() override {
    std::string reason = BridgedHosts::unavailable_reason();
    if (reason.empty()) reason = move::RepairCapability::unavailable_reason();
    if (reason.empty() && test_support::find_system_program("nft").empty()) reason = "no `nft` command";
    if (!reason.empty()) GTEST_SKIP() << "no namespaces or TCP_REPAIR here: " << reason;
    hosts_ = std::make_unique<BridgedHosts>();
    // b knows c from the start, so b never asks for c's address with the
    // service address as its source: only the announcement tells c.
    for (int version : {4, 6}) {
      hosts_->ip(Host::b, {"neigh", "replace", BridgedHosts::host_address(Host::c, version), "lladdr",
                           hosts_->link_address(Host::c), "dev", "eth0", "nud", "permanent"});
    }
    service_ = move::IpPrefix::parse(BridgedHosts::service_prefix(version())).value();
    // What a move needs on b is opened before it begins.
    auto inside_b = hosts_->enter(Host::b);
    mover_b_ = std::make_unique<move::AddressMover>();
    announcer_b_ = std::make_unique<move::AddressAnnouncer>("eth0", version());
  }

  void TearDown() override {
    for (auto& connection : connections_) {
      if (connection.server_fd >= 0) ::close(connection.server_fd);
      if (connection.client_fd >= 0) ::close(connection.client_fd);
    }
    for (int fd : {listener_a_, listener_b_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  int version() const { return GetParam(); }
  std::string service_address() const { return BridgedHosts::service_address(version()); }

  // Reads and writes on every connection until every stream has reached its
  // target and been read to the end, or the time is up.
  bool settle(bool read_first_client = true) {
    return test_support::wait_until(
        [&] {
          bool done = true;
          for (std::size_t i = 0; i < connections_.size(); ++i) {
            auto& connection = connections_[i];
            if (!connection.server_backlog.empty()) {
              const ssize_t put = ::send(connection.server_fd, connection.server_backlog.data(),
                                         connection.server_backlog.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
              if (put > 0) connection.server_backlog.erase(connection.server_backlog.begin(), connection.server_backlog.begin() + put);
            }
            if (connection.server_backlog.empty()) write_toward_target(connection.server_fd, connection.to_client);
            write_toward_target(connection.client_fd, connection.to_server);
            read_available(connection.server_fd, connection.to_server);
            if (i != 0 || read_first_client) read_available(connection.client_fd, connection.to_client);
            for (const Stream* stream : {&connection.to_client, &connection.to_server}) {
              if (stream == &connection.to_client && i == 0 && !read_first_client) continue;
              done = done && stream->written == stream->target && stream->read == stream->written &&
                     connection.server_backlog.empty();
            }
          }
          return done;
        },
        settle_timeout, 1ms);
  }

  void expect_all_intact() {
    for (std::size_t i = 0; i < connections_.size(); ++i) {
      SCOPED_TRACE("connection " + std::to_string(i));
      for (const Stream* stream : {&connections_[i].to_client, &connections_[i].to_server}) {
        EXPECT_EQ(stream->wrong_bytes, 0u);
        EXPECT_FALSE(stream->ended);
        EXPECT_EQ(stream->read, stream->written);
        EXPECT_EQ(stream->written, stream->target);
      }
    }
  }

  void add_targets(std::uint64_t to_client, std::uint64_t to_server) {
    for (auto& connection : connections_) {
      connection.to_client.target += to_client;
      connection.to_server.target += to_server;
    }
  }

  // c's packets from the service port dropped on the way in (or let through
  // again): what a's sockets send meanwhile stays unacknowledged.
  void drop_service_segments_at_c(bool drop) {
    std::string output;
    const std::string nft = test_support::find_system_program("nft");
    if (drop) {
      ASSERT_EQ(hosts_->run_inside(Host::c, nft, {"add", "table", "inet", "hold"}, output), 0) << output;
      ASSERT_EQ(hosts_->run_inside(Host::c, nft,
                                   {"add", "chain", "inet", "hold", "in",
                                    "{ type filter hook input priority 0; policy accept; }"},
                                   output),
                0)
          << output;
      ASSERT_EQ(hosts_->run_inside(Host::c, nft,
                                   {"add", "rule", "inet", "hold", "in", "tcp", "sport", std::to_string(service_port), "drop"},
                                   output),
                0)
          << output;
    } else {
      ASSERT_EQ(hosts_->run_inside(Host::c, nft, {"delete", "table", "inet", "hold"}, output), 0) << output;
    }
  }

  // `count` connections from c to a's server, traffic both ways, then a's
  // service address taken away with every kind of queue filled: unread
  // bytes in a's receive queues, sent bytes c never acknowledged, bytes a
  // wrote after the address went (never sent), and on the first connection
  // a client that stopped reading (a full send queue). Then every socket on
  // a checkpointed; the images come back through a codec of their fields.
  void connect_and_checkpoint(std::size_t count) {
    {
      auto inside = hosts_->enter(Host::a);
      listener_a_ = listen_on(service_address(), true);
      ASSERT_GE(listener_a_, 0) << std::strerror(errno);
      // The buffer sizes the server asks of its sessions, inherited by the accepted sockets.
      set_option(listener_a_, SOL_SOCKET, SO_RCVBUF, 1024 * 1024);
      set_option(listener_a_, SOL_SOCKET, SO_SNDBUF, 256 * 1024);
      mover_a_ = std::make_unique<move::AddressMover>();
      announcer_a_ = std::make_unique<move::AddressAnnouncer>("eth0", version());
    }
    const ServerOptions options;
    connections_.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
      auto& connection = connections_[i];
      connection.to_client.id = 2 * i;
      connection.to_server.id = 2 * i + 1;
      {
        auto inside = hosts_->enter(Host::c);
        connection.client_fd = connect_to(service_address());
      }
      ASSERT_GE(connection.client_fd, 0) << "connect " << i << ": " << std::strerror(errno);
      connection.server_fd = accept_within(listener_a_, 5000ms);
      ASSERT_GE(connection.server_fd, 0) << "accept " << i;
      set_option(connection.server_fd, IPPROTO_TCP, TCP_NODELAY, 1);
      set_option(connection.server_fd, SOL_SOCKET, SO_KEEPALIVE, 1);
      set_option(connection.server_fd, IPPROTO_TCP, TCP_KEEPIDLE, options.keepalive_idle_seconds);
      set_option(connection.server_fd, IPPROTO_TCP, TCP_KEEPINTVL, options.keepalive_interval_seconds);
      set_option(connection.server_fd, IPPROTO_TCP, TCP_KEEPCNT, options.keepalive_probes);
      set_option(connection.server_fd, IPPROTO_TCP, TCP_USER_TIMEOUT, options.user_timeout_ms);
    }
    add_targets(5000, 3000);
    ASSERT_TRUE(settle()) << "no traffic before the move";

    // Bytes a does not read; on the second connection more than one write
    // into a repair queue takes.
    for (auto& connection : connections_) {
      connection.to_server.target += 2000 + connection.to_server.id;
    }
    connections_[1].to_server.target += large_unread_bytes;
    ASSERT_TRUE(test_support::wait_until(
        [&] {
          for (std::size_t i = 0; i < connections_.size(); ++i) {
            auto& connection = connections_[i];
            write_toward_target(connection.client_fd, connection.to_server);
            const int least = static_cast<int>(2000 + connection.to_server.id + (i == 1 ? large_unread_bytes / 2 : 0));
            if (ioctl_value(connection.server_fd, SIOCINQ) < least) return false;
          }
          return true;
        },
        5000ms));
    // The first client reads no more: a fills its send queue until the window closes.
    auto& stalled = connections_[0];
    stalled.to_client.target += 16 * 1024 * 1024;
    ASSERT_TRUE(test_support::wait_until(
        [&] {
          write_toward_target(stalled.server_fd, stalled.to_client);
          pollfd writable{stalled.server_fd, POLLOUT, 0};
          return ioctl_value(stalled.server_fd, SIOCOUTQNSD) > 0 && ::poll(&writable, 1, 0) == 0;
        },
        5000ms));
    stalled.to_client.target = stalled.to_client.written;

    // Sent while c hears nothing: unacknowledged.
    drop_service_segments_at_c(true);
    for (std::size_t i = 1; i < connections_.size(); ++i) {
      connections_[i].to_client.target += 1500;
      write_toward_target(connections_[i].server_fd, connections_[i].to_client);
    }
    {
      auto inside = hosts_->enter(Host::a);
      const auto held = mover_a_->find(service_).value();
      interface_a_ = held.interface_index;
      mover_a_->remove(interface_a_, held.prefix);
      EXPECT_FALSE(mover_a_->find(service_).has_value());
    }
    // Written after the address went: never sent.
    for (std::size_t i = 1; i < connections_.size(); ++i) {
      connections_[i].to_client.target += 1000;
      write_toward_target(connections_[i].server_fd, connections_[i].to_client);
    }
    for (auto& connection : connections_) images_.push_back(through_codec(move::TcpRepair::checkpoint(connection.server_fd)));
    for (std::size_t i = 0; i < images_.size(); ++i) {
      SCOPED_TRACE("image " + std::to_string(i));
      const auto& image = images_[i];
      EXPECT_GE(image.receive_queue.size(), 2000u);
      // IPv6 goes on sending from a removed address through the socket's
      // cached route, so there the bytes written after it went are sent too.
      if (version() == 4) {
        EXPECT_FALSE(image.unsent.empty());
      }
      if (i > 0) {
        EXPECT_GE(image.unacknowledged.size(), 1500u);
        EXPECT_GE(image.unacknowledged.size() + image.unsent.size(), 2500u);
      }
      EXPECT_TRUE(image.timestamps);
      EXPECT_EQ(image.local.port, service_port);
    }
    EXPECT_GT(images_[0].unacknowledged.size() + images_[0].unsent.size(), 256u * 1024);
    EXPECT_GE(images_[1].receive_queue.size(), large_unread_bytes / 2);
  }

  // A new connection from c to the service address is accepted on
  // `listener` and what it sends arrives.
  void expect_new_player_served(int listener) {
    int late = -1;
    {
      auto inside = hosts_->enter(Host::c);
      late = connect_to(service_address());
    }
    ASSERT_GE(late, 0) << std::strerror(errno);
    const int accepted = accept_within(listener, 5000ms);
    EXPECT_GE(accepted, 0);
    if (accepted >= 0) {
      EXPECT_EQ(::send(late, "hello", 5, MSG_NOSIGNAL), 5);
      char got[5] = {};
      pollfd ready{accepted, POLLIN, 0};
      EXPECT_EQ(::poll(&ready, 1, 5000), 1);
      EXPECT_EQ(::recv(accepted, got, sizeof got, MSG_DONTWAIT), 5);
      EXPECT_EQ(std::string(got, 5), "hello");
      ::close(accepted);
    }
    ::close(late);
  }

  std::unique_ptr<BridgedHosts> hosts_;
  move::IpPrefix service_;
  std::unique_ptr<move::AddressMover> mover_a_;
  std::unique_ptr<move::AddressMover> mover_b_;
  std::unique_ptr<move::AddressAnnouncer> announcer_a_;
  std::unique_ptr<move::AddressAnnouncer> announcer_b_;
  int interface_a_ = 0;
  int listener_a_ = -1;
  int listener_b_ = -1;
  std::vector<Connection> connections_;
  std::vector<move::ConnectionImage> images_;
};

TEST_P(ConnectionMove, EveryConnectionGoesOnFromTheOtherHostWithNoByteLost) {
  connect_and_checkpoint(version() == 4 ? 50 : 20);
  if (HasFatalFailure()) return;
  drop_service_segments_at_c(false);
  const std::string a_link = hosts_->link_address(Host::a);
  const std::string b_link = hosts_->link_address(Host::b);
  std::vector<int> restored;
  {
    auto inside = hosts_->enter(Host::b);
    const int interface_b = static_cast<int>(::if_nametoindex("eth0"));
    mover_b_->add(interface_b, service_);
    ASSERT_EQ(mover_b_->find(service_).value().interface_index, interface_b);
    // The listener first: a restored socket out of repair mode would hold the port.
    listener_b_ = listen_on(service_address(), true);
    ASSERT_GE(listener_b_, 0) << std::strerror(errno);
    for (const auto& image : images_) restored.push_back(move::TcpRepair::restore(image));
    for (std::size_t i = 0; i < restored.size(); ++i) {
      const std::size_t taken = move::TcpRepair::leave_repair(restored[i], images_[i]);
      connections_[i].server_backlog.assign(images_[i].unsent.begin() + static_cast<std::ptrdiff_t>(taken),
                                            images_[i].unsent.end());
    }
    EXPECT_EQ(hosts_->neighbour_link_address(Host::c, service_address()), a_link);
    announcer_b_->announce(service_);
  }
  EXPECT_TRUE(test_support::wait_until([&] { return hosts_->neighbour_link_address(Host::c, service_address()) == b_link; },
                                       2000ms))
      << "c still sends to " << hosts_->neighbour_link_address(Host::c, service_address());
  // b has them: a's sockets go, in repair mode, without a word to the peers.
  for (std::size_t i = 0; i < connections_.size(); ++i) {
    ::close(connections_[i].server_fd);
    connections_[i].server_fd = restored[i];
  }
  ::close(listener_a_);
  listener_a_ = -1;

  add_targets(2500, 2500);
  EXPECT_TRUE(settle()) << "the connections did not settle on b";
  expect_all_intact();

  const ServerOptions options;
  for (std::size_t i = 0; i < connections_.size(); ++i) {
    const auto& connection = connections_[i];
    EXPECT_GE(get_option(connection.server_fd, SOL_SOCKET, SO_RCVBUF), images_[i].receive_buffer_bytes);
    EXPECT_GE(get_option(connection.server_fd, SOL_SOCKET, SO_SNDBUF), images_[i].send_buffer_bytes);
    EXPECT_EQ(get_option(connection.server_fd, IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(get_option(connection.server_fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(get_option(connection.server_fd, IPPROTO_TCP, TCP_KEEPIDLE), options.keepalive_idle_seconds);
    EXPECT_EQ(get_option(connection.server_fd, IPPROTO_TCP, TCP_KEEPINTVL), options.keepalive_interval_seconds);
    EXPECT_EQ(get_option(connection.server_fd, IPPROTO_TCP, TCP_KEEPCNT), options.keepalive_probes);
    EXPECT_EQ(get_option(connection.server_fd, IPPROTO_TCP, TCP_USER_TIMEOUT), options.user_timeout_ms);
  }

  // A new player reaches b's listener.
  expect_new_player_served(listener_b_);
}

TEST_P(ConnectionMove, WhenTheOtherHostFailsTheFirstTakesItsConnectionsBack) {
  connect_and_checkpoint(10);
  if (HasFatalFailure()) return;
  drop_service_segments_at_c(false);
  {
    // b cannot take them: it never got the address.
    auto inside = hosts_->enter(Host::b);
    EXPECT_THROW(move::TcpRepair::restore(images_[0]), move::RepairError);
  }
  {
    auto inside = hosts_->enter(Host::a);
    mover_a_->add(interface_a_, service_);
    for (std::size_t i = 0; i < connections_.size(); ++i) move::TcpRepair::resume(connections_[i].server_fd, images_[i]);
    announcer_a_->announce(service_);
  }
  add_targets(2500, 2500);
  EXPECT_TRUE(settle()) << "the connections did not settle back on a";
  expect_all_intact();
  // The listener a kept is still good for new players.
  expect_new_player_served(listener_a_);
}

INSTANTIATE_TEST_SUITE_P(IpVersions, ConnectionMove, ::testing::Values(4, 6),
                         [](const ::testing::TestParamInfo<int>& info) { return "IPv" + std::to_string(info.param); });

}  // namespace
