// slow-readers: N joined players stop reading while one talker sends chat
// messages of about 1 KB; one more player stops reading only for the first
// half of the sending and then catches up. Every second: the server's
// sockets, the kernel memory queued on them (ss -tm, "w"), its RSS and
// /proc/net/sockstat's TCP pages (on standard error); then a quiet time of
// the same samples with nothing sent, to show what stays queued for peers
// that were cut off.

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "bench/scenarios/scenarios.hpp"
#include "bench/suite/blocking_players.hpp"
#include "bench/suite/cpu_span.hpp"
#include "bench/suite/process_probe.hpp"
#include "bench/suite/stamps.hpp"
#include "bench/suite/worker_pool.hpp"
#include "protocol/protocol.hpp"

namespace bench {

namespace {

using namespace std::chrono_literals;
namespace header = ombrelin::protocol::header;

constexpr int default_clients = 50;
constexpr int quick_clients = 5;
constexpr int default_seconds = 40;
constexpr int quick_seconds = 2;
constexpr double default_messages_per_second = 100;
constexpr int default_quiet_seconds = 10;
constexpr int quick_quiet_seconds = 1;
constexpr long default_message_text_bytes = 1000;
/// Frames the catching-up reader takes per turn, so that the talker keeps its rate.
constexpr int frames_per_turn = 1000;
constexpr auto sample_period = 1s;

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
  /// Closing states: what the kernel keeps after a close.
  int other = 0;
  /// skmem "w": the send queues, all states.
  long long queued_bytes = 0;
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

/// Counts the chat relays among the frames that have arrived, at most `limit` of them.
long take_relays(ombrelin::client::Client& player, int limit) {
  long relays = 0;
  for (int i = 0; i < limit; ++i) {
    const auto frame = player.receive_frame(ombrelin::client::Timeout(0));
    if (!frame) break;
    if (frame->command && frame->command->header() == header::MessageRelay) ++relays;
  }
  return relays;
}

}  // namespace

void run_slow_readers(Generator& generator, std::vector<Row>& rows) {
  const bool quick = generator.quick();
  const int clients = static_cast<int>(generator.options().clients.value_or(quick ? quick_clients : default_clients));
  const int seconds = static_cast<int>(generator.options().seconds.value_or(quick ? quick_seconds : default_seconds));
  const double rate = std::max(1.0, generator.options().chat_rate.value_or(default_messages_per_second));
  const int quiet_seconds = quick ? quick_quiet_seconds : default_quiet_seconds;
  const auto message_text_bytes =
      static_cast<std::size_t>(generator.options().bytes.value_or(default_message_text_bytes));
  const auto server = generator.server(clients + 4);
  std::vector<std::unique_ptr<ombrelin::client::Client>> sleepers;
  for (int i = 0; i < clients; ++i) {
    sleepers.push_back(joined_player(generator.key(static_cast<std::size_t>(i)), server->host(), server->port(),
                                     "sleeper" + std::to_string(i)));
  }
  auto catcher = joined_player(generator.key(0), server->host(), server->port(), "catcher");
  auto talker = joined_player(generator.key(1), server->host(), server->port(), "talker");
  drain(*catcher);
  std::fprintf(stderr, "%5s %6s %6s %14s %10s %12s\n", "t(s)", "estab", "other", "kernel_send_MB", "rss_MB",
               "sockstat_pg");
  const CpuMark from = mark_cpu(server->pid(), generator.pool());
  const auto start = SteadyClock::now();
  const auto end = start + std::chrono::seconds(seconds);
  const auto catcher_wakes = start + std::chrono::milliseconds(seconds * 500);
  const auto quiet_end = end + std::chrono::seconds(quiet_seconds);
  const auto send_period = std::chrono::microseconds(static_cast<long long>(1e6 / rate));
  auto next_sample = start;
  auto next_send = start;
  long long peak_queued = 0;
  long peak_rss_kib = 0;
  long messages = 0;
  long caught = 0;
  SocketMemory last{};
  long last_sockstat = -1;
  while (SteadyClock::now() < quiet_end) {
    const auto now = SteadyClock::now();
    if (now >= end) next_send = quiet_end;
    if (now >= next_send) {
      talker->send_message("{\"text\":\"" + noise_text(message_text_bytes, static_cast<unsigned>(messages++)) + "\"}");
      next_send += send_period;
    }
    drain(*talker);
    if (now >= catcher_wakes && !catcher->peer_closed()) caught += take_relays(*catcher, frames_per_turn);
    if (now >= next_sample) {
      last = socket_memory(server->port());
      last_sockstat = sockstat_tcp_pages();
      const auto pid = server->pid();
      const auto sample = pid ? sample_process(*pid) : std::nullopt;
      const long rss_kib = sample ? static_cast<long>(sample->resident_bytes / 1024) : -1;
      peak_queued = std::max(peak_queued, last.queued_bytes);
      peak_rss_kib = std::max(peak_rss_kib, rss_kib);
      std::fprintf(stderr, "%5lld %6d %6d %14.1f %10.1f %12ld\n",
                   static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(now - start).count()),
                   last.established, last.other, static_cast<double>(last.queued_bytes) / 1e6,
                   static_cast<double>(rss_kib) / 1024.0, last_sockstat);
      next_sample += sample_period;
    }
    std::this_thread::sleep_until(std::min({next_send, next_sample, now + 10ms}));
  }
  caught += catcher->peer_closed() ? 0 : take_relays(*catcher, frames_per_turn * 100);
  const CpuSpan span(from, mark_cpu(server->pid(), generator.pool()));
  Row row;
  row.scenario = "slow readers";
  row.setting = format(
      "%d joined players stop reading; a talker sends %.0f messages of %zu bytes a second for %d s, "
      "then %d s quiet",
      clients, rate, message_text_bytes, seconds, quiet_seconds);
  row.figure = format("peak kernel send memory on the server's sockets **%.1f MB**; peak server RSS **%.1f MB**",
                      static_cast<double>(peak_queued) / 1e6, static_cast<double>(peak_rss_kib) / 1024.0);
  row.reference = format(
      "after the quiet: %d established, %d closing, %.1f MB queued, sockstat %ld TCP pages; "
      "a reader that paused for %.1f s %s (%ld of %ld relays); the talker %s",
      last.established, last.other, static_cast<double>(last.queued_bytes) / 1e6, last_sockstat, seconds / 2.0,
      catcher->peer_closed() ? "was cut off" : "caught up", caught, messages,
      talker->peer_closed() ? "was cut off" : "stayed connected");
  row.server_cpu = span.server_text();
  row.generator_cpu = span.generator_text();
  rows.push_back(row);
}

}  // namespace bench
