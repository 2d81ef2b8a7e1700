// ombrelin-pressure: hostile load against a built ombrelin-server binary on
// 127.0.0.1, to measure what it costs the server. Every run starts its own
// server (the binary given with --server) in a temporary directory on a free
// port, is bounded in count and time, and stops the server at the end.
//
//   ombrelin-pressure slow-readers --server BIN [--clients N] [--seconds S] [--rate MSGS]
//       N joined players stop reading while one talker sends chat messages
//       of about 1 KB at MSGS a second; every second: the server's sockets,
//       the kernel memory queued on them (ss -tm, "w"), the server's RSS and
//       /proc/net/sockstat's TCP pages; then 10 s more of samples with nothing sent.
//   ombrelin-pressure status-flood --server BIN [--queries N] [--seconds S]
//       one source sends N one-byte status queries as fast as it can.
//   ombrelin-pressure datagram-flood --server BIN [--datagrams N]
//       a joined player sends N chat messages as datagrams from its announced
//       port; another player counts the relays.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/filesystem.hpp>

#include "bench/suite/process_probe.hpp"
#include "bench/suite/servers.hpp"
#include "client/client.hpp"
#include "client/client_key.hpp"
#include "client/udp.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int max_clients = 200;
constexpr int max_seconds = 300;
constexpr int max_queries = 1'000'000;
constexpr int max_datagrams = 100'000;
constexpr std::uint16_t name_property = 163;
constexpr std::int32_t message_header = 20;
constexpr std::int32_t message_relay_header = 21;
constexpr int quiet_seconds = 10;

long sockstat_tcp_pages() {
  std::ifstream in("/proc/net/sockstat");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("TCP:", 0) != 0) continue;
    const auto at = line.find(" mem ");
    if (at != std::string::npos) return std::strtol(line.c_str() + at + 5, nullptr, 10);
  }
  return -1;
}

struct SocketMemory {
  int established = 0;
  int other = 0;  // closing states: what the kernel keeps after a close
  long long queued_bytes = 0;  // skmem "w": send queue, all states
};

/// The server side's TCP sockets on `port`, as ss reports them.
SocketMemory socket_memory(std::uint16_t port) {
  SocketMemory out;
  const std::string command = "ss -tmnaH '( sport = :" + std::to_string(port) + " )' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  std::string text;
  while (std::fgets(buffer, sizeof buffer, pipe)) text += buffer;
  ::pclose(pipe);
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("LISTEN", 0) == 0) continue;
    const auto skmem = line.find(",w");
    if (skmem != std::string::npos) {
      out.queued_bytes += std::strtoll(line.c_str() + skmem + 2, nullptr, 10);
      continue;  // ss prints skmem on the socket's second line
    }
    if (line.rfind("ESTAB", 0) == 0) {
      ++out.established;
    } else if (!line.empty() && line[0] != '\t' && line[0] != ' ') {
      ++out.other;
    }
  }
  return out;
}

std::string noise_text(std::size_t size, unsigned seed) {
  static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string out;
  std::uint32_t state = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < size; ++i) {
    state = state * 1103515245u + 12345u;
    out.push_back(alphabet[(state >> 16) % (sizeof alphabet - 1)]);
  }
  return out;
}

std::unique_ptr<ombrelin::client::Client> joined_player(const std::shared_ptr<const ombrelin::client::ClientKey>& key, std::uint16_t port,
                                              const std::string& name, std::uint16_t udp_port = 0) {
  auto player = std::make_unique<ombrelin::client::Client>(key);
  player->connect("127.0.0.1", port);
  if (!player->handshake(udp_port, true)) throw std::runtime_error("handshake failed for " + name);
  if (!player->send_join({{name_property, name}})) throw std::runtime_error("Join not sent for " + name);
  return player;
}

void drain(ombrelin::client::Client& player) {
  for (int i = 0; i < 10000 && player.receive_frame(ombrelin::client::Timeout(0)); ++i) {
  }
}

struct Options {
  std::string mode;
  std::string server;
  int clients = 50;
  int seconds = 40;
  int rate = 100;
  int queries = 100000;
  int datagrams = 5000;
};

int bounded(const std::string& value, int low, int high) {
  const int n = std::atoi(value.c_str());
  return std::max(low, std::min(high, n));
}

int slow_readers(const Options& options) {
  bench::OmbrelinServer server(options.server, options.clients + 4);
  const auto key = ombrelin::client::ClientKey::generate(1024);
  std::vector<std::unique_ptr<ombrelin::client::Client>> sleepers;
  for (int i = 0; i < options.clients; ++i) sleepers.push_back(joined_player(key, server.port(), "sleeper" + std::to_string(i)));
  auto talker = joined_player(key, server.port(), "talker");
  std::printf("%d players joined and stop reading; one talker sends %d messages of 1000 bytes a second\n",
              options.clients, options.rate);
  std::printf("%5s %6s %6s %14s %10s %12s\n", "t(s)", "estab", "other", "kernel_send_MB", "rss_MB", "sockstat_pg");
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(options.seconds);
  auto next_sample = start;
  auto next_send = start;
  long long peak_queued = 0;
  long peak_rss = 0;
  int message = 0;
  // After the sending time, the same samples for a while with nothing sent:
  // what stays queued for peers that were cut off.
  const auto quiet_end = end + std::chrono::seconds(quiet_seconds);
  while (Clock::now() < quiet_end) {
    const auto now = Clock::now();
    if (now >= end) next_send = quiet_end;
    if (now >= next_send) {
      talker->send_message("{\"text\":\"" + noise_text(1000, static_cast<unsigned>(message++)) + "\"}");
      next_send += std::chrono::microseconds(1'000'000 / std::max(1, options.rate));
    }
    drain(*talker);
    if (now >= next_sample) {
      const auto memory = socket_memory(server.port());
      const auto sample = bench::sample_process(server.pid());
      const long rss = sample ? static_cast<long>(sample->resident_bytes / 1024) : -1;
      peak_queued = std::max(peak_queued, memory.queued_bytes);
      peak_rss = std::max(peak_rss, rss);
      std::printf("%5lld %6d %6d %14.1f %10.1f %12ld\n",
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(now - start).count()),
                  memory.established, memory.other, static_cast<double>(memory.queued_bytes) / 1e6,
                  static_cast<double>(rss) / 1024.0, sockstat_tcp_pages());
      std::fflush(stdout);
      next_sample += 1s;
    }
    std::this_thread::sleep_until(std::min(next_send, next_sample));
  }
  std::printf("peak kernel send memory on the server's sockets: %.1f MB; peak server RSS: %.1f MB\n",
              static_cast<double>(peak_queued) / 1e6, static_cast<double>(peak_rss) / 1024.0);
  return 0;
}

int status_flood(const Options& options) {
  bench::OmbrelinServer server(options.server, 20);
  namespace ip = boost::asio::ip;
  boost::asio::io_context io;
  ip::udp::socket socket(io, ip::udp::endpoint(ip::make_address_v4("127.0.0.1"), 0));
  const ip::udp::endpoint to(ip::make_address_v4("127.0.0.1"), server.port());
  std::atomic<bool> sending{true};
  std::atomic<long long> answers{0};
  std::atomic<long long> answer_bytes{0};
  const int fd = socket.native_handle();
  timeval tv{0, 200000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::thread receiver([&] {
    char buffer[4096];
    while (true) {
      const auto n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        ++answers;
        answer_bytes += n;
      } else if (!sending) {
        return;
      }
    }
  });
  const char query = static_cast<char>(0xE0);
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(options.seconds);
  long long sent = 0;
  while (sent < options.queries && Clock::now() < end) {
    boost::system::error_code ignored;
    socket.send_to(boost::asio::buffer(&query, 1), to, 0, ignored);
    ++sent;
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::this_thread::sleep_for(300ms);
  sending = false;
  receiver.join();
  std::printf("queries sent: %lld in %.2f s (%.0f/s); answers: %lld (%.0f/s), %lld bytes; bytes out per byte in: %.1f\n",
              sent, elapsed, static_cast<double>(sent) / elapsed, answers.load(),
              static_cast<double>(answers.load()) / elapsed, answer_bytes.load(),
              static_cast<double>(answer_bytes.load()) / static_cast<double>(std::max<long long>(sent, 1)));
  return 0;
}

int datagram_flood(const Options& options) {
  bench::OmbrelinServer server(options.server, 20);
  const auto key = ombrelin::client::ClientKey::generate(1024);
  ombrelin::client::UdpSocket udp;
  auto sender = joined_player(key, server.port(), "sender", udp.port());
  auto listener = joined_player(key, server.port(), "listener");
  // Both joins handled before the flood: the listener sees the sender's text.
  std::this_thread::sleep_for(300ms);
  drain(*listener);
  drain(*sender);
  const auto start = Clock::now();
  for (int i = 0; i < options.datagrams; ++i) {
    udp.send_to(sender->datagram(message_header, "{\"text\":\"" + std::to_string(i) + "\"}", false), "127.0.0.1",
                server.port());
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  int relays = 0;
  const auto deadline = Clock::now() + 3s;
  while (Clock::now() < deadline) {
    const auto command = listener->receive(100ms);
    if (command && command->header() == message_relay_header) ++relays;
    drain(*sender);
  }
  std::printf("chat datagrams sent: %d in %.3f s; relays received by another player: %d\n", options.datagrams, elapsed,
              relays);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (argc < 2) {
    std::fprintf(stderr, "usage: ombrelin-pressure slow-readers|status-flood|datagram-flood --server BIN [options]\n");
    return 2;
  }
  options.mode = argv[1];
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    const std::string value = argv[i + 1];
    if (arg == "--server") options.server = value;
    else if (arg == "--clients") options.clients = bounded(value, 1, max_clients);
    else if (arg == "--seconds") options.seconds = bounded(value, 1, max_seconds);
    else if (arg == "--rate") options.rate = bounded(value, 1, 10000);
    else if (arg == "--queries") options.queries = bounded(value, 1, max_queries);
    else if (arg == "--datagrams") options.datagrams = bounded(value, 1, max_datagrams);
    else {
      std::fprintf(stderr, "unknown option %s\n", arg.c_str());
      return 2;
    }
  }
  if (options.server.empty()) {
    std::fprintf(stderr, "--server BIN is needed\n");
    return 2;
  }
  try {
    if (options.mode == "slow-readers") return slow_readers(options);
    if (options.mode == "status-flood") return status_flood(options);
    if (options.mode == "datagram-flood") return datagram_flood(options);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "ombrelin-pressure: %s\n", error.what());
    return 1;
  }
  std::fprintf(stderr, "unknown mode %s\n", options.mode.c_str());
  return 2;
}
