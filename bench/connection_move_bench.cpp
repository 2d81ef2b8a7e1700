// What a move of established connections costs on this kernel: N
// connections from host c to a server on a's service address, moved to b
// and back a few times (namespaces of its own on one bridge; needs root).
// Each round: the address off the old host (rtnetlink), checkpoint of every
// socket, the address on the new host, a listener, restore and leave_repair
// of every socket, the announcement, then the old sockets closed. Prints the
// time of each step, per socket where it is done per socket.
//
//   build/bench/connection_move_bench [--connections 1000] [--rounds 5]

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "move/address_announcer.hpp"
#include "move/address_mover.hpp"
#include "move/repair_capability.hpp"
#include "move/tcp_repair.hpp"
#include "tests/support/bridged_hosts.hpp"

namespace {

using test_support::BridgedHosts;
using Host = BridgedHosts::Host;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t service_port = 5000;
/// Bytes each client leaves unread on the server and each server writes after the address went.
constexpr std::size_t queued_bytes = 64;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

sockaddr_in service_address() {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(service_port);
  ::inet_pton(AF_INET, BridgedHosts::service_address(4).c_str(), &in.sin_addr);
  return in;
}

int make_listener() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const auto where = service_address();
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0 || ::listen(fd, 4096) != 0) {
    std::perror("listener");
    std::exit(1);
  }
  return fd;
}

void drain(int fd) {
  char chunk[4096];
  while (::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT) > 0) {
  }
}

struct HostSide {
  Host host;
  std::unique_ptr<move::AddressMover> mover;
  std::unique_ptr<move::AddressAnnouncer> announcer;
  int interface_index = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::size_t connections = 1000;
  int rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--connections") connections = std::strtoul(argv[i + 1], nullptr, 10);
    if (option == "--rounds") rounds = std::atoi(argv[i + 1]);
  }
  std::string reason = BridgedHosts::unavailable_reason();
  if (reason.empty()) reason = move::RepairCapability::unavailable_reason();
  if (!reason.empty()) {
    std::fprintf(stderr, "connection_move_bench: %s\n", reason.c_str());
    return 77;
  }
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 4 * connections + 256));
  ::setrlimit(RLIMIT_NOFILE, &files);

  BridgedHosts hosts;
  const auto service = *move::IpPrefix::parse(BridgedHosts::service_prefix(4));
  HostSide sides[2] = {{Host::a, nullptr, nullptr, 0}, {Host::b, nullptr, nullptr, 0}};
  double packet_socket_open_ms = 0;
  for (auto& side : sides) {
    auto inside = hosts.enter(side.host);
    side.mover = std::make_unique<move::AddressMover>();
    const auto opened = Clock::now();
    side.announcer = std::make_unique<move::AddressAnnouncer>("eth0", 4);
    packet_socket_open_ms = std::max(packet_socket_open_ms, ms_since(opened));
    side.interface_index = static_cast<int>(::if_nametoindex("eth0"));
  }
  int listener = -1;
  {
    auto inside = hosts.enter(Host::a);
    listener = make_listener();
  }
  std::vector<int> clients;
  std::vector<int> servers;
  for (std::size_t i = 0; i < connections; ++i) {
    int client = -1;
    {
      auto inside = hosts.enter(Host::c);
      client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const auto where = service_address();
      if (::connect(client, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0) {
        std::perror("connect");
        return 1;
      }
    }
    clients.push_back(client);
    servers.push_back(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    int on = 1;
    ::setsockopt(servers.back(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }

  std::map<std::string, std::vector<double>> figures;
  const std::vector<char> bytes(queued_bytes, 'q');
  std::size_t lost = 0;
  for (int round = 0; round < rounds; ++round) {
    HostSide& from = sides[round % 2];
    HostSide& to = sides[(round + 1) % 2];
    for (int client : clients) ::send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::usleep(20000);

    auto start = Clock::now();
    {
      auto inside = hosts.enter(from.host);
      from.mover->remove(from.interface_index, service);
    }
    figures["address off (ms)"].push_back(ms_since(start));
    for (int server : servers) ::send(server, bytes.data(), bytes.size(), MSG_NOSIGNAL);

    start = Clock::now();
    std::vector<move::ConnectionImage> images;
    images.reserve(servers.size());
    for (int server : servers) images.push_back(move::TcpRepair::checkpoint(server));
    figures["checkpoint (us/socket)"].push_back(ms_since(start) * 1000 / static_cast<double>(connections));

    std::vector<int> restored;
    const auto arrived = Clock::now();
    {
      auto inside = hosts.enter(to.host);
      start = Clock::now();
      to.mover->add(to.interface_index, service);
      figures["address on (ms)"].push_back(ms_since(start));
      const int new_listener = make_listener();
      start = Clock::now();
      for (const auto& image : images) restored.push_back(move::TcpRepair::restore(image));
      figures["restore (us/socket)"].push_back(ms_since(start) * 1000 / static_cast<double>(connections));
      start = Clock::now();
      for (std::size_t i = 0; i < restored.size(); ++i) {
        if (move::TcpRepair::leave_repair(restored[i], images[i]) != images[i].unsent.size()) ++lost;
      }
      figures["leave repair (us/socket)"].push_back(ms_since(start) * 1000 / static_cast<double>(connections));
      start = Clock::now();
      to.announcer->announce(service);
      figures["announce (ms)"].push_back(ms_since(start));
      ::close(listener);
      listener = new_listener;
    }
    figures["new host: address on to announced (ms)"].push_back(ms_since(arrived));
    start = Clock::now();
    for (int server : servers) ::close(server);
    figures["close in repair mode (us/socket)"].push_back(ms_since(start) * 1000 / static_cast<double>(connections));
    servers = restored;
    // Every connection answers from its new host before the next round.
    for (std::size_t i = 0; i < connections; ++i) {
      ::send(servers[i], "e", 1, MSG_NOSIGNAL);
      pollfd ready{clients[i], POLLIN, 0};
      if (::poll(&ready, 1, 5000) != 1) ++lost;
      ::usleep(0);
    }
    ::usleep(50000);
    for (int client : clients) drain(client);
    for (int server : servers) drain(server);
  }

  std::printf("connection_move_bench: %zu connections, %d moves (IPv4, namespaces on one bridge)\n", connections, rounds);
  std::printf("%-42s %10s %10s %10s\n", "step", "min", "median", "max");
  for (auto& [name, values] : figures) {
    std::sort(values.begin(), values.end());
    std::printf("%-42s %10.2f %10.2f %10.2f\n", name.c_str(), values.front(), values[values.size() / 2], values.back());
  }
  std::printf("%-42s %10.2f\n", "packet socket opened in advance (ms)", packet_socket_open_ms);
  std::printf("connections that did not answer after a move: %zu\n", lost);
  for (int fd : clients) ::close(fd);
  for (int fd : servers) ::close(fd);
  ::close(listener);
  return lost == 0 ? 0 : 1;
}
