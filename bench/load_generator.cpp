// ombrelin-load: what one server process does under many players. Each
// simulated player is a thread driving one client of the client library: it
// logs in, registers, says hello, joins, then sends moves and chat messages at
// fixed rates and reads everything the server relays to it. Moves and chat
// texts carry their send time, so every receiver measures the relay latency.
// The run is bounded in time; every thread is joined before the report.
//
//   ombrelin-load [--spawn | --connect HOST:PORT] [--clients N] [--seconds S]
//                 [--move-rate R] [--chat-rate R] [--key-bits B]

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/filesystem.hpp>

#include "base/config.hpp"
#include "client/client.hpp"
#include "client/client_key.hpp"
#include "client/messages.hpp"
#include "client/udp.hpp"
#include "crypto/server_key.hpp"
#include "game/account_store.hpp"
#include "game/command_handler.hpp"
#include "game/messages.hpp"
#include "network/command.hpp"
#include "network/server.hpp"

namespace {

using SteadyClock = std::chrono::steady_clock;
using Microseconds = std::chrono::microseconds;
using Milliseconds = std::chrono::milliseconds;

constexpr int default_clients = 20;
/// Each player is a thread with two sockets (three descriptors with --spawn).
constexpr int max_clients = 2000;
constexpr int default_seconds = 5;
constexpr int max_seconds = 600;
constexpr double default_move_rate_per_second = 10.0;
constexpr double max_move_rate_per_second = 1000.0;
constexpr double default_chat_rate_per_second = 1.0;
constexpr double max_chat_rate_per_second = 100.0;
constexpr unsigned default_key_bits = 1024;
/// RSAES-OAEP/SHA-1 under a smaller key can't seal the 32 bytes of key and IV.
constexpr unsigned min_key_bits = 1024;
constexpr unsigned max_key_bits = 4096;

/// How long every player has for connect, login, register, hello and join;
/// the server signs each login with its 3072-bit key on its one thread.
constexpr Milliseconds handshake_limit{60000};
/// After sending ends, a player reads on until nothing came for this long...
constexpr Milliseconds drain_quiet_limit{500};
/// ...or this long has passed.
constexpr Milliseconds drain_limit{5000};
/// Beyond the run's planned length, how long the main thread waits for the
/// players before it gives up on them and ends the process.
constexpr Milliseconds watchdog_slack{30000};
/// Receive limits of the spawned server, so high that no player is throttled
/// or banished by the server's receive gate.
constexpr std::int64_t spawn_receive_limit_bytes_per_second = 1000000000;
/// Connections the spawned server admits beyond the players.
constexpr int spawn_spare_capacity = 8;
/// Attempts to find a port free for both TCP and UDP.
constexpr int free_port_attempts = 50;

/// Profile key of the player's name in Join.
constexpr std::uint16_t name_property = 163;
/// The chat text's prefix, followed by the sender's sequence number and its send time in microseconds.
constexpr const char* chat_marker = "load ";

// --- Options ---

struct Options {
  bool spawn = true;
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  int clients = default_clients;
  int seconds = default_seconds;
  double move_rate_per_second = default_move_rate_per_second;
  double chat_rate_per_second = default_chat_rate_per_second;
  unsigned key_bits = default_key_bits;
};

void print_usage(std::FILE* out) {
  std::fprintf(out,
               "usage: ombrelin-load [--spawn | --connect HOST:PORT] [--clients N] [--seconds S]\n"
               "                     [--move-rate R] [--chat-rate R] [--key-bits B]\n"
               "  --spawn            run a server in this process on 127.0.0.1 and a free port (default)\n"
               "  --connect H:P      load a running server (its receive limits and capacity must be raised)\n"
               "  --clients N        players, 1-%d (default %d)\n"
               "  --seconds S        length of the sending phase, 1-%d (default %d)\n"
               "  --move-rate R      moves per second per player, 0-%g (default %g)\n"
               "  --chat-rate R      chat messages per second per player, 0-%g (default %g)\n"
               "  --key-bits B       modulus of the one client key all players share, %u-%u (default %u)\n",
               max_clients, default_clients, max_seconds, default_seconds, max_move_rate_per_second,
               default_move_rate_per_second, max_chat_rate_per_second, default_chat_rate_per_second, min_key_bits,
               max_key_bits, default_key_bits);
}

std::optional<long long> parse_integer(const std::string& text, long long low, long long high) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  long long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value < low || value > high) return std::nullopt;
  return value;
}

std::optional<double> parse_rate(const std::string& text, double high) {
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size() || !(value >= 0.0) || value > high) return std::nullopt;
  return value;
}

/// The options, or nothing after printing why they are refused.
std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  const auto fail = [](const std::string& why) -> std::optional<Options> {
    std::fprintf(stderr, "ombrelin-load: %s\n", why.c_str());
    print_usage(stderr);
    return std::nullopt;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      print_usage(stdout);
      std::exit(0);
    }
    if (arg == "--spawn") {
      options.spawn = true;
      continue;
    }
    if (i + 1 >= argc) return fail(arg + ": unknown option or missing value");
    const std::string value = argv[++i];
    if (arg == "--connect") {
      const auto colon = value.rfind(':');
      if (colon == std::string::npos || colon == 0) return fail("--connect wants HOST:PORT");
      const auto port = parse_integer(value.substr(colon + 1), 1, 65535);
      if (!port) return fail("--connect: bad port in " + value);
      options.spawn = false;
      options.host = value.substr(0, colon);
      options.port = static_cast<std::uint16_t>(*port);
    } else if (arg == "--clients") {
      const auto n = parse_integer(value, 1, max_clients);
      if (!n) return fail("--clients must be 1-" + std::to_string(max_clients));
      options.clients = static_cast<int>(*n);
    } else if (arg == "--seconds") {
      const auto n = parse_integer(value, 1, max_seconds);
      if (!n) return fail("--seconds must be 1-" + std::to_string(max_seconds));
      options.seconds = static_cast<int>(*n);
    } else if (arg == "--move-rate") {
      const auto r = parse_rate(value, max_move_rate_per_second);
      if (!r) return fail("--move-rate out of range");
      options.move_rate_per_second = *r;
    } else if (arg == "--chat-rate") {
      const auto r = parse_rate(value, max_chat_rate_per_second);
      if (!r) return fail("--chat-rate out of range");
      options.chat_rate_per_second = *r;
    } else if (arg == "--key-bits") {
      const auto n = parse_integer(value, min_key_bits, max_key_bits);
      if (!n) return fail("--key-bits out of range");
      options.key_bits = static_cast<unsigned>(*n);
    } else {
      return fail(arg + ": unknown option");
    }
  }
  return options;
}

// --- Measurement ---

/// Latencies in microseconds, counted in buckets of about 1.6 % width: exact
/// below 128, then 64 buckets per power of two. Fixed size, so a long run
/// costs no memory per sample.
class LatencyHistogram {
public:
  void add(std::uint64_t value_us) {
    ++counts_[index(value_us)];
    ++total_;
    max_us_ = std::max(max_us_, value_us);
  }
  void merge(const LatencyHistogram& other) {
    for (std::size_t i = 0; i < bucket_count; ++i) counts_[i] += other.counts_[i];
    total_ += other.total_;
    max_us_ = std::max(max_us_, other.max_us_);
  }
  std::uint64_t total() const { return total_; }
  std::uint64_t max_us() const { return max_us_; }
  /// The lower bound of the bucket holding the `fraction` quantile (0 when empty).
  std::uint64_t quantile_us(double fraction) const {
    if (total_ == 0) return 0;
    const auto rank = static_cast<std::uint64_t>(fraction * static_cast<double>(total_ - 1));
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < bucket_count; ++i) {
      seen += counts_[i];
      if (seen > rank) return lower_bound(i);
    }
    return max_us_;
  }

private:
  static constexpr unsigned exact_below = 128;
  static constexpr unsigned sub_bucket_bits = 6;
  /// Values up to 2^48 µs (the timestamps' width).
  static constexpr std::size_t bucket_count = exact_below + (48 - 7) * (1u << sub_bucket_bits);

  static std::size_t index(std::uint64_t v) {
    if (v < exact_below) return static_cast<std::size_t>(v);
    const unsigned exponent = 63u - static_cast<unsigned>(__builtin_clzll(v));  // 7 or more
    const auto mantissa = static_cast<std::size_t>((v >> (exponent - sub_bucket_bits)) & ((1u << sub_bucket_bits) - 1));
    const std::size_t i = exact_below + (exponent - 7) * (1u << sub_bucket_bits) + mantissa;
    return std::min(i, bucket_count - 1);
  }
  static std::uint64_t lower_bound(std::size_t i) {
    if (i < exact_below) return i;
    const std::size_t exponent = (i - exact_below) / (1u << sub_bucket_bits) + 7;
    const std::size_t mantissa = (i - exact_below) % (1u << sub_bucket_bits);
    return (static_cast<std::uint64_t>((1u << sub_bucket_bits) + mantissa)) << (exponent - sub_bucket_bits);
  }

  std::array<std::uint64_t, bucket_count> counts_{};
  std::uint64_t total_ = 0;
  std::uint64_t max_us_ = 0;
};

/// What one player did; written by its thread only, read after the join.
struct PlayerStats {
  bool ready = false;
  std::string failure;
  std::uint32_t user_id = 0;
  std::uint64_t moves_sent = 0;
  std::uint64_t chats_sent = 0;
  /// Sends that were due while the player was still busy and were skipped.
  std::uint64_t sends_skipped = 0;
  std::uint64_t move_relays = 0;
  std::uint64_t chat_relays = 0;
  /// Relays from senders that are not players of this run (--connect).
  std::uint64_t foreign_relays = 0;
  std::uint64_t revisions = 0;
  std::uint64_t other_commands = 0;
  std::uint64_t undecodable_frames = 0;
  std::int64_t cpu_ns = 0;
  LatencyHistogram move_latency;
  LatencyHistogram chat_latency;
};

std::int64_t thread_cpu_ns(clockid_t clock) {
  timespec t{};
  if (clock_gettime(clock, &t) != 0) return 0;
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

std::int64_t process_cpu_ns() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto ns = [](const timeval& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_usec * 1000; };
  return ns(usage.ru_utime) + ns(usage.ru_stime);
}

// --- The players ---

/// What the main thread and the players share: the start barrier and the
/// run's clock. Everything written before `go` is set is read-only afterwards.
struct Run {
  std::string host;
  std::uint16_t port = 0;
  int clients = 0;
  std::string udp_address;
  std::shared_ptr<const ombrelin::client::ClientKey> key;
  Microseconds move_period{0};
  Microseconds chat_period{0};
  Microseconds duration{0};
  /// Send times travel as microseconds since this instant.
  SteadyClock::time_point epoch;
  SteadyClock::time_point handshake_deadline;

  std::mutex mutex;
  std::condition_variable changed;
  int settled = 0;  // players that are ready or have failed
  int finished = 0;
  bool go = false;
  bool abort = false;
  SteadyClock::time_point start;
  std::set<std::uint32_t> player_ids;
};

std::uint64_t micros_since(SteadyClock::time_point epoch, SteadyClock::time_point t) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, std::chrono::duration_cast<Microseconds>(t - epoch).count()));
}

/// A move whose three u16 fields hold the send time (48 bits of microseconds,
/// high part first) and whose two u8 fields hold a 16-bit sequence number.
ombrelin::client::MoveRecord stamped_move(std::uint64_t sent_us, std::uint64_t sequence) {
  ombrelin::client::MoveRecord record;
  record.first = static_cast<std::uint16_t>(sent_us >> 32);
  record.second = static_cast<std::uint16_t>(sent_us >> 16);
  record.third = static_cast<std::uint16_t>(sent_us);
  record.fourth = static_cast<std::uint8_t>(sequence >> 8);
  record.fifth = static_cast<std::uint8_t>(sequence);
  return record;
}

std::uint64_t move_sent_us(const ombrelin::client::MoveRecord& record) {
  return (static_cast<std::uint64_t>(record.first) << 32) | (static_cast<std::uint64_t>(record.second) << 16) |
         record.third;
}

Milliseconds ceil_ms(SteadyClock::duration d) {
  return std::max(Milliseconds(0), std::chrono::ceil<Milliseconds>(d));
}

void settle(Run& run, PlayerStats& stats, bool ready) {
  std::lock_guard<std::mutex> lock(run.mutex);
  stats.ready = ready;
  ++run.settled;
  run.changed.notify_all();
}

void count_relay(const Run& run, PlayerStats& stats, const ombrelin::client::Command& command, SteadyClock::time_point at) {
  const std::uint64_t now_us = micros_since(run.epoch, at);
  switch (command.header()) {
    case game::header::MoveRelay: {
      const auto relay = ombrelin::client::parse_move_relay(command.body());
      if (!relay || run.player_ids.count(relay->id) == 0) {
        ++stats.foreign_relays;
        return;
      }
      ++stats.move_relays;
      const std::uint64_t sent = move_sent_us(relay->record);
      stats.move_latency.add(now_us > sent ? now_us - sent : 0);
      return;
    }
    case game::header::MessageRelay: {
      const auto relay = ombrelin::client::parse_message_relay(command.body());
      unsigned sender = 0;
      unsigned long long sequence = 0;
      unsigned long long sent = 0;
      const auto marker = relay ? relay->message.find(chat_marker) : std::string::npos;
      if (!relay || std::sscanf(relay->envelope.c_str(), "{\"id\":\"%u\"", &sender) != 1 ||
          run.player_ids.count(sender) == 0 || marker == std::string::npos ||
          std::sscanf(relay->message.c_str() + marker + std::strlen(chat_marker), "%llu %llu", &sequence, &sent) != 2) {
        ++stats.foreign_relays;
        return;
      }
      ++stats.chat_relays;
      stats.chat_latency.add(now_us > sent ? now_us - sent : 0);
      return;
    }
    case game::header::Revision:
      ++stats.revisions;
      return;
    default:
      ++stats.other_commands;
  }
}

/// Reads one frame within `timeout` and counts it; false when the server closed the connection.
bool read_one(const Run& run, ombrelin::client::Client& player, PlayerStats& stats, Milliseconds timeout, bool& got) {
  auto frame = player.receive_frame(timeout);
  got = frame.has_value();
  if (!frame) return !player.peer_closed();
  if (!frame->command) {
    ++stats.undecodable_frames;
    return true;
  }
  count_relay(run, stats, *frame->command, SteadyClock::now());
  return true;
}

// Sends whatever is due at `next` and moves `next` on by `period`; a send
// that is more than one period late is skipped rather than caught up in a burst.
template <typename Send>
bool send_when_due(SteadyClock::time_point now, SteadyClock::time_point& next, Microseconds period,
                   std::uint64_t& sent, std::uint64_t& skipped, Send send) {
  if (period.count() == 0 || now < next) return true;
  if (!send(sent)) return false;
  ++sent;
  next += period;
  while (next + period < now) {
    next += period;
    ++skipped;
  }
  return true;
}

void drive_player(int index, Run& run, PlayerStats& stats) {
  ombrelin::client::UdpSocket udp(0, run.udp_address);
  ombrelin::client::Client player(run.key);
  const auto left = [&] { return ceil_ms(run.handshake_deadline - SteadyClock::now()); };
  player.connect(run.host, run.port);
  const auto first = player.receive(left());
  if (!first) throw std::runtime_error("no answer to the connection");
  if (first->header() == game::header::Refused) throw std::runtime_error("refused (server full?)");
  if (first->header() != game::header::Admitted) throw std::runtime_error("no Admitted");
  if (!player.handshake(udp.port(), true, left())) throw std::runtime_error("handshake failed");
  if (!player.send_join({{name_property, "load-" + std::to_string(index)}})) throw std::runtime_error("Join not sent");
  stats.user_id = player.user_id();
  settle(run, stats, true);

  {
    std::unique_lock<std::mutex> lock(run.mutex);
    // The main thread decides by the handshake deadline; wait a little longer for its word.
    if (!run.changed.wait_until(lock, run.handshake_deadline + drain_limit, [&] { return run.go || run.abort; }) ||
        run.abort) {
      return;
    }
  }

  const auto cpu_clock = CLOCK_THREAD_CPUTIME_ID;
  const std::int64_t cpu_start = thread_cpu_ns(cpu_clock);
  const auto end = run.start + run.duration;
  // Players start at spread phases so that they don't all send in the same instant.
  const double phase = static_cast<double>(index) / static_cast<double>(run.clients);
  const auto spread = [&](Microseconds period) {
    return run.start + Microseconds(static_cast<std::int64_t>(static_cast<double>(period.count()) * phase));
  };
  auto next_move = spread(run.move_period);
  auto next_chat = spread(run.chat_period);
  const auto never = end + drain_limit;
  for (auto now = SteadyClock::now(); now < end; now = SteadyClock::now()) {
    const bool moved = send_when_due(now, next_move, run.move_period, stats.moves_sent, stats.sends_skipped,
                                     [&](std::uint64_t sequence) {
                                       return player.send_move(
                                           stamped_move(micros_since(run.epoch, SteadyClock::now()), sequence));
                                     });
    const bool chatted = send_when_due(now, next_chat, run.chat_period, stats.chats_sent, stats.sends_skipped,
                                       [&](std::uint64_t sequence) {
                                         const std::string text = std::string("{\"text\":\"") + chat_marker +
                                                                  std::to_string(sequence) + " " +
                                                                  std::to_string(micros_since(run.epoch, SteadyClock::now())) +
                                                                  "\"}";
                                         return player.send_message(text);
                                       });
    if (!moved || !chatted) throw std::runtime_error("send failed");
    const auto due = std::min({run.move_period.count() ? next_move : never,
                               run.chat_period.count() ? next_chat : never, end});
    bool got = false;
    if (!read_one(run, player, stats, ceil_ms(due - SteadyClock::now()), got)) {
      throw std::runtime_error("the server closed the connection");
    }
  }
  // What is still on its way was sent within the run; read it too.
  const auto drain_end = end + drain_limit;
  for (auto now = SteadyClock::now(); now < drain_end; now = SteadyClock::now()) {
    bool got = false;
    if (!read_one(run, player, stats, std::min(drain_quiet_limit, ceil_ms(drain_end - now)), got)) {
      throw std::runtime_error("the server closed the connection");
    }
    if (!got) break;
  }
  stats.cpu_ns = thread_cpu_ns(cpu_clock) - cpu_start;
}

void player_thread(int index, Run& run, PlayerStats& stats) {
  try {
    drive_player(index, run, stats);
  } catch (const std::exception& error) {
    stats.failure = error.what();
    if (!stats.ready) settle(run, stats, false);
  }
  std::lock_guard<std::mutex> lock(run.mutex);
  ++run.finished;
  run.changed.notify_all();
}

// --- The spawned server ---

/// A port on 127.0.0.1 free for both TCP and UDP right now.
std::uint16_t free_port() {
  namespace ip = boost::asio::ip;
  boost::asio::io_context io;
  for (int attempt = 0; attempt < free_port_attempts; ++attempt) {
    ip::tcp::acceptor acceptor(io, ip::tcp::endpoint(ip::make_address_v4("127.0.0.1"), 0));
    const auto port = acceptor.local_endpoint().port();
    boost::system::error_code ec;
    ip::udp::socket udp(io);
    udp.open(ip::udp::v4(), ec);
    if (!ec) udp.bind(ip::udp::endpoint(ip::address_v4::any(), port), ec);
    if (!ec) return port;
  }
  throw std::runtime_error("no free port for TCP and UDP");
}

/// A server in this process, as ombrelin-server builds it, in a temporary
/// directory that also receives its log; its console lines are sent to
/// /dev/null so that they don't bury the report.
class SpawnedServer {
public:
  explicit SpawnedServer(int clients)
      : directory_(boost::filesystem::temp_directory_path() /
                   boost::filesystem::unique_path("ombrelin-load-%%%%-%%%%-%%%%")),
        previous_directory_(boost::filesystem::current_path()) {
    boost::filesystem::create_directories(directory_);
    // The log is ./log of the working directory.
    boost::filesystem::current_path(directory_);
    std::fflush(stdout);
    saved_stdout_ = ::dup(STDOUT_FILENO);
    const int null = ::open("/dev/null", O_WRONLY);
    if (saved_stdout_ >= 0 && null >= 0) ::dup2(null, STDOUT_FILENO);
    if (null >= 0) ::close(null);

    port_ = free_port();
    const std::string limit = std::to_string(spawn_receive_limit_bytes_per_second);
    const std::string overrides = "{\"port\": " + std::to_string(port_) +
                                  ", \"capacity\": " + std::to_string(clients + spawn_spare_capacity) +
                                  ", \"receive_limit_1\": " + limit + ", \"receive_limit_2\": " + limit + "}";
    // An empty file of our own, so no ./config.json anywhere is read.
    const std::string config_path = (directory_ / "config.json").string();
    std::ofstream(config_path) << "{}";
    config_ = std::make_unique<base::Config>(overrides, config_path);
    key_ = std::make_unique<crypto::ServerKey>();
    accounts_ = std::make_unique<game::AccountStore>((directory_ / "account.db").string());
    server_ = std::make_unique<network::Server>(*config_);
    handler_ = std::make_unique<game::CommandHandler>(*server_, *accounts_, *key_, *config_);
    auto handler = std::make_shared<network::Handler>(
        [command_handler = handler_.get()](network::Command command) { (*command_handler)(std::move(command)); });
    thread_ = std::thread([this, handler] {
      try {
        server_->run(handler);
      } catch (const std::exception& error) {
        std::lock_guard<std::mutex> lock(error_mutex_);
        loop_error_ = error.what();
      }
    });
    if (pthread_getcpuclockid(thread_.native_handle(), &cpu_clock_) != 0) cpu_clock_ = 0;
  }

  ~SpawnedServer() { stop(); }
  SpawnedServer(const SpawnedServer&) = delete;
  SpawnedServer& operator=(const SpawnedServer&) = delete;

  std::uint16_t port() const { return port_; }
  /// CPU time of the network loop's thread so far (0 when it can't be read).
  std::int64_t loop_cpu_ns() const { return cpu_clock_ ? thread_cpu_ns(cpu_clock_) : 0; }

  /// Stops and joins the loop, tears down, gives standard output back and
  /// removes the directory. The loop's error, if it ended with one.
  std::string stop() {
    if (thread_.joinable()) {
      server_->stop();
      thread_.join();
    }
    handler_.reset();
    server_.reset();
    accounts_.reset();
    if (saved_stdout_ >= 0) {
      ::dup2(saved_stdout_, STDOUT_FILENO);
      ::close(saved_stdout_);
      saved_stdout_ = -1;
    }
    boost::system::error_code ignored;
    boost::filesystem::current_path(previous_directory_, ignored);
    boost::filesystem::remove_all(directory_, ignored);
    std::lock_guard<std::mutex> lock(error_mutex_);
    return loop_error_;
  }

private:
  boost::filesystem::path directory_;
  boost::filesystem::path previous_directory_;
  int saved_stdout_ = -1;
  std::uint16_t port_ = 0;
  std::unique_ptr<base::Config> config_;
  std::unique_ptr<crypto::ServerKey> key_;
  std::unique_ptr<game::AccountStore> accounts_;
  std::unique_ptr<network::Server> server_;
  std::unique_ptr<game::CommandHandler> handler_;
  std::thread thread_;
  clockid_t cpu_clock_ = 0;
  std::mutex error_mutex_;
  std::string loop_error_;
};

/// Two descriptors per player and the server's own: raise the soft limit to the hard one.
void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

Microseconds period_of(double rate_per_second) {
  if (rate_per_second <= 0.0) return Microseconds(0);
  return Microseconds(std::max<std::int64_t>(1, static_cast<std::int64_t>(1e6 / rate_per_second)));
}

double per_second(std::uint64_t count, double seconds) { return seconds > 0 ? static_cast<double>(count) / seconds : 0; }

int run_load(const Options& options) {
  raise_descriptor_limit();
  std::fprintf(stderr, "ombrelin-load: generating a %u-bit client key%s\n", options.key_bits,
               options.spawn ? " and the server's 3072-bit key" : "");
  const auto key = ombrelin::client::ClientKey::generate(options.key_bits);

  std::unique_ptr<SpawnedServer> server;
  if (options.spawn) server = std::make_unique<SpawnedServer>(options.clients);

  Run run;
  run.host = options.host;
  run.port = options.spawn ? server->port() : options.port;
  run.clients = options.clients;
  run.udp_address = options.spawn ? "127.0.0.1" : "0.0.0.0";
  run.key = key;
  run.move_period = period_of(options.move_rate_per_second);
  run.chat_period = period_of(options.chat_rate_per_second);
  run.duration = std::chrono::seconds(options.seconds);
  run.epoch = SteadyClock::now();
  run.handshake_deadline = run.epoch + handshake_limit;

  std::vector<PlayerStats> stats(static_cast<std::size_t>(options.clients));
  std::vector<std::thread> threads;
  threads.reserve(stats.size());
  std::fprintf(stderr, "ombrelin-load: %d players joining %s:%u\n", options.clients, run.host.c_str(), run.port);
  for (int i = 0; i < options.clients; ++i) {
    threads.emplace_back(player_thread, i, std::ref(run), std::ref(stats[static_cast<std::size_t>(i)]));
  }

  // Every player is ready or has failed, or the handshake time is up.
  int ready = 0;
  std::int64_t loop_cpu_start = 0;
  std::int64_t process_cpu_start = 0;
  {
    std::unique_lock<std::mutex> lock(run.mutex);
    run.changed.wait_until(lock, run.handshake_deadline, [&] { return run.settled == options.clients; });
    for (const auto& s : stats) ready += s.ready && s.failure.empty() ? 1 : 0;
    if (ready == options.clients) {
      for (const auto& s : stats) run.player_ids.insert(s.user_id);
      loop_cpu_start = server ? server->loop_cpu_ns() : 0;
      process_cpu_start = process_cpu_ns();
      run.start = SteadyClock::now();
      run.go = true;
    } else {
      run.abort = true;
    }
    run.changed.notify_all();
  }
  const auto handshake_time = std::chrono::duration<double>(SteadyClock::now() - run.epoch).count();
  if (run.go) {
    std::fprintf(stderr, "ombrelin-load: all joined in %.2f s; sending for %d s\n", handshake_time, options.seconds);
  }

  // The players end by themselves; one that hangs in a blocking call past this is given up on.
  const auto watchdog = SteadyClock::now() + run.duration + drain_limit + watchdog_slack;
  {
    std::unique_lock<std::mutex> lock(run.mutex);
    if (!run.changed.wait_until(lock, watchdog, [&] { return run.finished == options.clients; })) {
      std::fprintf(stderr, "ombrelin-load: %d of %d players did not finish in time; giving up\n",
                   options.clients - run.finished, options.clients);
      std::fflush(stderr);
      std::_Exit(3);
    }
  }
  const auto measured_end = SteadyClock::now();
  const std::int64_t loop_cpu = server ? server->loop_cpu_ns() - loop_cpu_start : 0;
  const std::int64_t process_cpu = process_cpu_ns() - process_cpu_start;
  for (auto& t : threads) t.join();
  const std::string loop_error = server ? server->stop() : std::string();

  int failed = 0;
  for (std::size_t i = 0; i < stats.size(); ++i) {
    if (stats[i].failure.empty()) continue;
    if (++failed <= 5) std::fprintf(stderr, "ombrelin-load: player %zu: %s\n", i, stats[i].failure.c_str());
  }
  if (!run.go) {
    std::printf("handshake failed: %d of %d players ready after %.2f s\n", ready, options.clients, handshake_time);
    return 1;
  }

  PlayerStats total;
  std::int64_t players_cpu = 0;
  for (const auto& s : stats) {
    total.moves_sent += s.moves_sent;
    total.chats_sent += s.chats_sent;
    total.sends_skipped += s.sends_skipped;
    total.move_relays += s.move_relays;
    total.chat_relays += s.chat_relays;
    total.foreign_relays += s.foreign_relays;
    total.revisions += s.revisions;
    total.other_commands += s.other_commands;
    total.undecodable_frames += s.undecodable_frames;
    total.move_latency.merge(s.move_latency);
    total.chat_latency.merge(s.chat_latency);
    players_cpu += s.cpu_ns;
  }
  const auto n = static_cast<std::uint64_t>(options.clients);
  const std::uint64_t moves_expected = total.moves_sent * (n - 1);
  const std::uint64_t chats_expected = total.chats_sent * n;
  const double seconds = static_cast<double>(options.seconds);
  const double window = std::chrono::duration<double>(measured_end - run.start).count();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);

  std::printf("ombrelin-load: %d clients, %d s, %g moves/s and %g chats/s per client, %s %s:%u\n", options.clients,
              options.seconds, options.move_rate_per_second, options.chat_rate_per_second,
              options.spawn ? "spawned server" : "server at", run.host.c_str(), run.port);
  std::printf("  handshakes         %d ok in %.2f s\n", ready, handshake_time);
  std::printf("  commands sent      %.0f/s (moves %" PRIu64 ", chats %" PRIu64 ", skipped while late %" PRIu64 ")\n",
              per_second(total.moves_sent + total.chats_sent, seconds), total.moves_sent, total.chats_sent,
              total.sends_skipped);
  std::printf("  move relays        %.0f/s received, %" PRIu64 " of %" PRIu64 " expected, %" PRIu64 " missing\n",
              per_second(total.move_relays, seconds), total.move_relays, moves_expected,
              moves_expected > total.move_relays ? moves_expected - total.move_relays : 0);
  std::printf("  chat relays        %.0f/s received, %" PRIu64 " of %" PRIu64 " expected, %" PRIu64 " missing\n",
              per_second(total.chat_relays, seconds), total.chat_relays, chats_expected,
              chats_expected > total.chat_relays ? chats_expected - total.chat_relays : 0);
  std::printf("  move latency       p50 %" PRIu64 " us, p99 %" PRIu64 " us, max %" PRIu64 " us\n",
              total.move_latency.quantile_us(0.5), total.move_latency.quantile_us(0.99), total.move_latency.max_us());
  std::printf("  chat latency       p50 %" PRIu64 " us, p99 %" PRIu64 " us, max %" PRIu64 " us\n",
              total.chat_latency.quantile_us(0.5), total.chat_latency.quantile_us(0.99), total.chat_latency.max_us());
  std::printf("  other frames       %" PRIu64 " revisions, %" PRIu64 " other commands, %" PRIu64
              " foreign relays, %" PRIu64 " undecodable\n",
              total.revisions, total.other_commands, total.foreign_relays, total.undecodable_frames);
  if (options.spawn) {
    std::printf("  server loop CPU    %.2f s in %.2f s (%.0f %% of one core)\n", static_cast<double>(loop_cpu) / 1e9,
                window, 100.0 * static_cast<double>(loop_cpu) / 1e9 / window);
  }
  std::printf("  process CPU        %.2f s (players %.2f s%s)\n", static_cast<double>(process_cpu) / 1e9,
              static_cast<double>(players_cpu) / 1e9, options.spawn ? ", server loop included" : "");
  std::printf("  peak RSS           %ld KiB (whole process%s)\n", usage.ru_maxrss,
              options.spawn ? ": server and players" : "");
  if (!loop_error.empty()) std::printf("  server loop ended with: %s\n", loop_error.c_str());
  if (failed > 0) std::printf("  %d players failed during the run\n", failed);
  return failed > 0 || !loop_error.empty() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse_options(argc, argv);
  if (!options) return 2;
  try {
    return run_load(*options);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "ombrelin-load: %s\n", error.what());
    return 1;
  }
}
