// ombrelin-soak: a long run of the built ombrelin-server as its own process.
// Every player joins, moves at a fixed rate and chats with numbered messages;
// a share of them leave and come back at random moments. At the end it
// reports the server's resident memory at the start and at the end (with the
// same players connected), every ERROR line of the server's log, and whether
// every chat relay reached every player connected throughout, in order.
//
//   ombrelin-soak --server PATH [--clients 200] [--seconds 600] [--move-rate 6]
//                 [--chat-interval-ms 2000] [--churn-share 0.1] [--threads 6]
//
// Exits 1 when a relay was lost or reordered, a steady player's connection
// ended, or the server could not be run.

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "bench/suite/game_connection.hpp"
#include "bench/suite/latency_histogram.hpp"
#include "bench/suite/process_probe.hpp"
#include "bench/suite/servers.hpp"
#include "bench/suite/worker_pool.hpp"
#include "client/client_key.hpp"
#include "client/messages.hpp"
#include "game/messages.hpp"

namespace {

using bench::GameConnection;
using bench::SteadyClock;
using Seconds = std::chrono::duration<double>;
using Milliseconds = std::chrono::milliseconds;
namespace header = game::header;

constexpr int max_clients = 2000;
constexpr int max_seconds = 3600;
constexpr std::size_t max_threads = 64;
constexpr std::uint64_t generator_descriptor_limit = 8192;
constexpr unsigned client_key_bits = 2048;
constexpr Milliseconds tick{2};
/// How long a leaving player stays connected, and then away.
constexpr double min_stay_seconds = 5;
constexpr double max_stay_seconds = 30;
constexpr double min_away_seconds = 0.5;
constexpr double max_away_seconds = 3;
/// Handshakes in flight while the room fills.
constexpr std::size_t filling_concurrency = 16;
/// Traffic before the first memory sample, so that buffers have grown to their working size.
constexpr double warm_up_seconds = 10;
constexpr Milliseconds drain_limit{30000};
constexpr Milliseconds fill_limit{180000};

const SteadyClock::time_point epoch = SteadyClock::now();

std::int64_t micros(SteadyClock::time_point at) {
  return std::chrono::duration_cast<std::chrono::microseconds>(at - epoch).count();
}

SteadyClock::duration seconds(double value) {
  return std::chrono::duration_cast<SteadyClock::duration>(Seconds(value));
}

struct Options {
  std::string server;
  int clients = 200;
  int seconds = 600;
  double move_rate = 6;
  int chat_interval_ms = 2000;
  double churn_share = 0.1;
  std::size_t threads = 6;
};

/// The number in a chat text made by chat_text.
std::optional<std::uint64_t> chat_number(const std::string& text) {
  static const std::string prefix = "{\"text\":\"soak ";
  if (text.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  std::uint64_t value = 0;
  std::size_t i = prefix.size();
  if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) value = value * 10 + (text[i] - '0');
  return value;
}

std::string chat_text(std::uint64_t number) { return "{\"text\":\"soak " + std::to_string(number) + "\"}"; }

/// The sender's user id from a relay's envelope {"id":"N",...}.
std::optional<std::uint32_t> envelope_id(const std::string& envelope) {
  const std::size_t at = envelope.find("\"id\":\"");
  if (at == std::string::npos) return std::nullopt;
  std::uint32_t id = 0;
  std::size_t i = at + 6;
  if (i >= envelope.size() || envelope[i] < '0' || envelope[i] > '9') return std::nullopt;
  for (; i < envelope.size() && envelope[i] >= '0' && envelope[i] <= '9'; ++i) id = id * 10 + (envelope[i] - '0');
  return id;
}

/// What one receiver heard from one sender.
struct Heard {
  std::uint64_t count = 0;
  std::uint64_t next = 0;
  std::uint64_t out_of_order = 0;
  std::uint64_t gaps = 0;
};

/// One player, touched only on its thread.
struct Player {
  std::size_t thread = 0;
  bool steady = true;
  std::shared_ptr<GameConnection> connection;
  bool joined = false;
  SteadyClock::time_point next_move{};
  SteadyClock::time_point next_chat{};
  SteadyClock::time_point leave_at{};
  SteadyClock::time_point back_at{};
  std::uint64_t chats_sent = 0;
  std::unordered_map<std::uint32_t, Heard> heard;
  std::string ended;
};

struct ThreadState {
  std::vector<std::unique_ptr<Player>> players;
  std::unique_ptr<boost::asio::steady_timer> timer;
  std::mt19937 random;
  bench::LatencyHistogram latencies;
  std::atomic<std::uint64_t> moves{0};
  std::atomic<std::uint64_t> move_relays{0};
  std::atomic<std::uint64_t> chats{0};
  std::atomic<std::uint64_t> sessions{0};
  std::atomic<std::uint64_t> joined{0};
  std::atomic<std::uint64_t> steady_ended{0};
  std::atomic<std::uint64_t> churn_failures{0};
  std::shared_ptr<const ombrelin::client::ClientKey> key;
};

class Soak {
public:
  Soak(const Options& options, bench::WorkerPool& pool, const boost::asio::ip::tcp::endpoint& server)
      : options_(options),
        pool_(pool),
        server_(server),
        udp_sink_(pool.context(0), boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {
    pool_.post(0, [this] { drain_udp(); });
    for (std::size_t i = 0; i < pool.size(); ++i) {
      threads_.push_back(std::make_unique<ThreadState>());
      threads_.back()->random.seed(static_cast<unsigned>(1000 + i));
    }
    std::vector<std::thread> makers;
    for (auto& state : threads_) {
      makers.emplace_back([&state] { state->key = ombrelin::client::ClientKey::generate(client_key_bits); });
    }
    for (auto& maker : makers) maker.join();
    const int churners = static_cast<int>(options.clients * options.churn_share + 0.5);
    for (int i = 0; i < options.clients; ++i) {
      auto player = std::make_unique<Player>();
      player->thread = static_cast<std::size_t>(i) % pool.size();
      player->steady = i >= churners;
      threads_[player->thread]->players.push_back(std::move(player));
    }
  }

  std::uint64_t sum(std::atomic<std::uint64_t> ThreadState::*field) const {
    std::uint64_t total = 0;
    for (const auto& state : threads_) total += (state.get()->*field).load();
    return total;
  }

  /// Every player joins, a few at a time.
  void fill() {
    std::vector<Player*> all;
    for (auto& state : threads_) {
      for (auto& player : state->players) all.push_back(player.get());
    }
    std::size_t started = 0;
    const auto deadline = SteadyClock::now() + fill_limit;
    while (sum(&ThreadState::joined) < all.size()) {
      if (sum(&ThreadState::steady_ended) + sum(&ThreadState::churn_failures) > 0) {
        throw std::runtime_error("a player could not join");
      }
      if (SteadyClock::now() >= deadline) throw std::runtime_error("the room did not fill in time");
      if (started < all.size() && started - sum(&ThreadState::joined) < filling_concurrency) {
        Player* player = all[started++];
        pool_.post(player->thread, [this, player] { connect(*player); });
        continue;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  /// Moving, chatting and (when `churning`) leaving and coming back, from one timer per thread.
  void start_traffic() {
    pool_.run_on_each([this](std::size_t i) {
      ThreadState& state = *threads_[i];
      const auto now = SteadyClock::now();
      for (auto& player : state.players) {
        player->next_move = now + SteadyClock::duration(state.random() % move_period().count());
        player->next_chat = now + SteadyClock::duration(state.random() % chat_period().count());
        if (!player->steady) player->leave_at = now + random_seconds(state, min_stay_seconds, max_stay_seconds);
      }
      state.timer = std::make_unique<boost::asio::steady_timer>(pool_.context(i));
      on_tick(i);
    });
  }

  void set_churning(bool on) { churning_ = on; }
  void set_chatting(bool on) { chatting_ = on; }
  void stop_traffic() {
    traffic_ = false;
    pool_.run_on_each([this](std::size_t i) {
      if (threads_[i]->timer) threads_[i]->timer->cancel();
    });
  }

  /// Whether every player is connected and joined.
  bool all_joined() {
    std::atomic<bool> all{true};
    pool_.run_on_each([&](std::size_t i) {
      for (auto& player : threads_[i]->players) {
        if (!player->joined) all = false;
      }
    });
    return all;
  }

  /// After the chat stopped: each steady player has heard each steady
  /// player's every message once, in order. Returns the problems found.
  struct Verdict {
    std::uint64_t expected = 0;
    std::uint64_t heard = 0;
    std::uint64_t missing = 0;
    std::uint64_t out_of_order = 0;
    std::uint64_t churner_out_of_order = 0;
    std::uint64_t churner_gaps = 0;
  };
  Verdict verdict() {
    std::map<std::uint32_t, std::uint64_t> steady_sent;
    std::mutex mutex;
    pool_.run_on_each([&](std::size_t i) {
      std::lock_guard<std::mutex> lock(mutex);
      for (auto& player : threads_[i]->players) {
        if (player->steady && player->connection) steady_sent[player->connection->user_id()] = player->chats_sent;
      }
    });
    Verdict result;
    pool_.run_on_each([&](std::size_t i) {
      std::lock_guard<std::mutex> lock(mutex);
      for (auto& player : threads_[i]->players) {
        if (!player->steady) continue;
        for (const auto& [sender, sent] : steady_sent) {
          result.expected += sent;
          const auto it = player->heard.find(sender);
          const std::uint64_t heard = it == player->heard.end() ? 0 : it->second.count;
          result.heard += std::min(heard, sent);
          if (heard < sent) result.missing += sent - heard;
        }
        for (const auto& [sender, heard] : player->heard) {
          if (steady_sent.count(sender)) {
            result.out_of_order += heard.out_of_order + heard.gaps;
          } else {
            result.churner_out_of_order += heard.out_of_order;
            result.churner_gaps += heard.gaps;
          }
        }
      }
    });
    return result;
  }

  bench::LatencyHistogram latencies() {
    bench::LatencyHistogram merged;
    std::mutex mutex;
    pool_.run_on_each([&](std::size_t i) {
      std::lock_guard<std::mutex> lock(mutex);
      merged.merge(threads_[i]->latencies);
    });
    return merged;
  }

  void close_all() {
    pool_.run_on_each([this](std::size_t i) {
      for (auto& player : threads_[i]->players) {
        if (player->connection) player->connection->close();
      }
      threads_[i]->timer.reset();
      if (i == 0) {
        boost::system::error_code ignored;
        udp_sink_.close(ignored);
      }
    });
  }

  std::string first_end() {
    std::string what;
    std::mutex mutex;
    pool_.run_on_each([&](std::size_t i) {
      std::lock_guard<std::mutex> lock(mutex);
      for (auto& player : threads_[i]->players) {
        if (what.empty() && !player->ended.empty()) what = player->ended;
      }
    });
    return what;
  }

private:
  SteadyClock::duration move_period() const { return seconds(1.0 / options_.move_rate); }
  SteadyClock::duration chat_period() const { return Milliseconds(options_.chat_interval_ms); }
  static SteadyClock::duration random_seconds(ThreadState& state, double low, double high) {
    std::uniform_real_distribution<double> pick(low, high);
    return seconds(pick(state.random));
  }

  void connect(Player& player) {
    ThreadState& state = *threads_[player.thread];
    ++state.sessions;
    player.heard.clear();
    player.chats_sent = 0;
    GameConnection::Callbacks callbacks;
    callbacks.ready = [&player, &state](GameConnection&) {
      player.joined = true;
      ++state.joined;
    };
    callbacks.command = [this, &player, &state](GameConnection&, std::uint8_t got, const std::string& body) {
      on_command(player, state, got, body);
    };
    callbacks.ended = [&player, &state](GameConnection&, const std::string& what) {
      player.ended = what;
      player.joined = false;
      if (player.steady) {
        ++state.steady_ended;
      } else {
        ++state.churn_failures;
        player.back_at = SteadyClock::now() + seconds(max_away_seconds);
      }
    };
    player.connection = std::make_shared<GameConnection>(pool_.context(player.thread), state.key, bench::Goal::joined,
                                                         "soak", udp_sink_.local_endpoint().port(),
                                                         std::move(callbacks));
    player.connection->start(server_);
  }

  void on_command(Player& player, ThreadState& state, std::uint8_t got, const std::string& body) {
    if (got == header::MoveRelay) {
      const auto relay = ombrelin::client::parse_move_relay(body);
      if (!relay) return;
      ++state.move_relays;
      const std::int64_t sent_us = (static_cast<std::int64_t>(relay->record.first) << 32) |
                                   (static_cast<std::int64_t>(relay->record.second) << 16) |
                                   static_cast<std::int64_t>(relay->record.third);
      state.latencies.record(micros(SteadyClock::now()) - sent_us);
      return;
    }
    if (got != header::MessageRelay || !player.steady) return;
    const auto relay = ombrelin::client::parse_message_relay(body);
    if (!relay) return;
    const auto sender = envelope_id(relay->envelope);
    const auto number = chat_number(relay->message);
    if (!sender || !number) return;
    Heard& heard = player.heard[*sender];
    if (*number < heard.next) {
      ++heard.out_of_order;
    } else {
      if (*number > heard.next) heard.gaps += *number - heard.next;
      heard.next = *number + 1;
    }
    ++heard.count;
  }

  void on_tick(std::size_t thread) {
    ThreadState& state = *threads_[thread];
    const auto now = SteadyClock::now();
    for (auto& owned : state.players) {
      Player& player = *owned;
      if (!player.steady) {
        if (churning_ && player.joined && now >= player.leave_at) {
          player.joined = false;
          player.connection->close();
          player.back_at = now + random_seconds(state, min_away_seconds, max_away_seconds);
          continue;
        }
        // Whoever is away comes back, also once the leaving has stopped.
        if (!player.joined && player.connection && !player.connection->is_open() && now >= player.back_at) {
          player.leave_at = now + random_seconds(state, min_stay_seconds, max_stay_seconds) +
                            random_seconds(state, 0, 1);
          player.back_at = SteadyClock::time_point::max();
          connect(player);
          continue;
        }
      }
      if (!player.joined) continue;
      if (now >= player.next_move) {
        const std::int64_t us = micros(now);
        ombrelin::client::MoveRecord record;
        record.first = static_cast<std::uint16_t>(us >> 32);
        record.second = static_cast<std::uint16_t>(us >> 16);
        record.third = static_cast<std::uint16_t>(us);
        player.connection->send(header::Move, ombrelin::client::move_body(record));
        ++state.moves;
        player.next_move += move_period();
        if (player.next_move < now) player.next_move = now + move_period();
      }
      if (chatting_ && now >= player.next_chat) {
        player.connection->send(header::Message, chat_text(player.chats_sent++));
        ++state.chats;
        player.next_chat += chat_period();
        if (player.next_chat < now) player.next_chat = now + chat_period();
      }
    }
    if (!traffic_) return;
    state.timer->expires_after(tick);
    state.timer->async_wait([this, thread](const boost::system::error_code& error) {
      if (!error) on_tick(thread);
    });
  }

  // The server's UDP test packets at each Login come here and are dropped.
  void drain_udp() {
    udp_sink_.async_receive(boost::asio::buffer(udp_buffer_), [this](const boost::system::error_code& error, std::size_t) {
      if (!error && udp_sink_.is_open()) drain_udp();
    });
  }

  const Options& options_;
  bench::WorkerPool& pool_;
  boost::asio::ip::tcp::endpoint server_;
  boost::asio::ip::udp::socket udp_sink_;
  std::array<char, 2048> udp_buffer_{};
  std::vector<std::unique_ptr<ThreadState>> threads_;
  std::atomic<bool> churning_{true};
  std::atomic<bool> chatting_{true};
  std::atomic<bool> traffic_{true};
};

bool wait_until(const std::function<bool()>& done, Milliseconds limit) {
  const auto deadline = SteadyClock::now() + limit;
  while (!done()) {
    if (SteadyClock::now() >= deadline) return false;
    std::this_thread::sleep_for(Milliseconds(20));
  }
  return true;
}

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

bool parse_options(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return false;
    const char* value = argv[++i];
    if (arg == "--server") {
      options.server = value;
    } else if (arg == "--clients") {
      options.clients = std::atoi(value);
    } else if (arg == "--seconds") {
      options.seconds = std::atoi(value);
    } else if (arg == "--move-rate") {
      options.move_rate = std::atof(value);
    } else if (arg == "--chat-interval-ms") {
      options.chat_interval_ms = std::atoi(value);
    } else if (arg == "--churn-share") {
      options.churn_share = std::atof(value);
    } else if (arg == "--threads") {
      options.threads = static_cast<std::size_t>(std::atoi(value));
    } else {
      return false;
    }
  }
  return !options.server.empty() && options.clients >= 2 && options.clients <= max_clients &&
         options.seconds >= 1 && options.seconds <= max_seconds && options.move_rate > 0 &&
         options.move_rate <= 100 && options.chat_interval_ms >= 10 && options.churn_share >= 0 &&
         options.churn_share < 1 && options.threads >= 1 && options.threads <= max_threads;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse_options(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: ombrelin-soak --server PATH [--clients 2..%d (200)] [--seconds 1..%d (600)]\n"
                 "                     [--move-rate R (6)] [--chat-interval-ms MS (2000)] [--churn-share F (0.1)]\n"
                 "                     [--threads N (6)]\n",
                 max_clients, max_seconds);
    return 2;
  }
  if (options.server[0] != '/') {
    char here[PATH_MAX];
    if (::getcwd(here, sizeof here)) options.server = std::string(here) + "/" + options.server;
  }
  bench::raise_descriptor_limit(generator_descriptor_limit);
  try {
    bench::OmbrelinServer server(options.server, options.clients + 100);
    bench::WorkerPool pool(options.threads);
    Soak soak(options, pool, server.endpoint());
    std::printf("soak: %d players (%d leave and come back), %d s, %.1f moves/s each, a chat every %d ms each\n",
                options.clients, static_cast<int>(options.clients * options.churn_share + 0.5), options.seconds,
                options.move_rate, options.chat_interval_ms);
    std::fflush(stdout);
    soak.fill();
    soak.start_traffic();
    std::this_thread::sleep_for(seconds(std::min<double>(warm_up_seconds, options.seconds / 4.0)));
    const auto start_sample = bench::sample_process(server.pid());
    const double own_cpu_from = bench::own_cpu_seconds();
    const auto started = SteadyClock::now();
    if (!start_sample) throw std::runtime_error("the server is gone");
    const auto end_at = started + seconds(options.seconds);
    while (SteadyClock::now() < end_at) {
      if (!server.running()) throw std::runtime_error("the server ended during the run");
      std::this_thread::sleep_for(Milliseconds(100));
    }
    // Everybody back, so the end is measured with as many sessions as the start.
    soak.set_churning(false);
    const bool back = wait_until([&] { return soak.all_joined(); }, Milliseconds(60000));
    const auto end_sample = bench::sample_process(server.pid());
    if (!end_sample) throw std::runtime_error("the server is gone");
    const double cpu_seconds = end_sample->cpu_seconds - start_sample->cpu_seconds;
    const double own_cpu_seconds = bench::own_cpu_seconds() - own_cpu_from;
    const double wall_seconds = Seconds(SteadyClock::now() - started).count();
    soak.set_chatting(false);
    soak.stop_traffic();
    // Let every relay already sent arrive.
    Soak::Verdict verdict;
    wait_until([&] {
      verdict = soak.verdict();
      return verdict.missing == 0;
    }, drain_limit);
    const auto latencies = soak.latencies();
    const std::string first_end = soak.first_end();
    soak.close_all();
    const auto errors = server.error_lines();
    const auto status = server.stop();

    const double growth = 100.0 * (static_cast<double>(end_sample->resident_bytes) -
                                   static_cast<double>(start_sample->resident_bytes)) /
                          static_cast<double>(start_sample->resident_bytes);
    std::printf("sessions opened: %" PRIu64 " (%d at the start)\n", soak.sum(&ThreadState::sessions), options.clients);
    std::printf("moves sent: %" PRIu64 ", move relays received: %" PRIu64 ", latency p50 %.2f ms, p99 %.2f ms, max %.1f ms\n",
                soak.sum(&ThreadState::moves), soak.sum(&ThreadState::move_relays),
                latencies.percentile_us(0.5) / 1000.0, latencies.percentile_us(0.99) / 1000.0,
                latencies.max_us() / 1000.0);
    std::printf("chat messages sent: %" PRIu64 "\n", soak.sum(&ThreadState::chats));
    std::printf("server CPU: %.1f s in %.0f s (%.0f %% of a core); generator CPU %.1f s (%.2f cores over %zu threads)\n",
                cpu_seconds, wall_seconds, 100.0 * cpu_seconds / wall_seconds, own_cpu_seconds,
                own_cpu_seconds / wall_seconds, options.threads);
    std::printf("resident memory: start %.2f MiB, end %.2f MiB (%+.1f %%), every player %s\n",
                mib(start_sample->resident_bytes), mib(end_sample->resident_bytes), growth,
                back ? "connected at both" : "NOT all back at the end");
    std::printf("chat relays among players connected throughout: %" PRIu64 " of %" PRIu64
                " heard, %" PRIu64 " missing, %" PRIu64 " out of order or skipped\n",
                verdict.heard, verdict.expected, verdict.missing, verdict.out_of_order);
    std::printf("chat relays from players who left and came back: %" PRIu64 " out of order, %" PRIu64 " skipped\n",
                verdict.churner_out_of_order, verdict.churner_gaps);
    std::printf("steady connections that ended: %" PRIu64 ", reconnections that failed: %" PRIu64 "%s%s\n",
                soak.sum(&ThreadState::steady_ended), soak.sum(&ThreadState::churn_failures),
                first_end.empty() ? "" : "; first: ", first_end.c_str());
    std::printf("server ERROR lines: %zu\n", errors.size());
    for (const auto& line : errors) std::printf("  %s\n", line.c_str());
    std::printf("server exit status: %d\n", status ? *status : -1);
    const bool sound = back && verdict.missing == 0 && verdict.out_of_order == 0 && verdict.churner_out_of_order == 0 &&
                       soak.sum(&ThreadState::steady_ended) == 0;
    const bool memory_goal = growth <= 10.0;
    std::printf("verdict: relays %s; memory %s the 10 %% goal\n", sound ? "all delivered in order" : "FAILED",
                memory_goal ? "within" : "OUTSIDE");
    return sound ? 0 : 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "ombrelin-soak: %s\n", error.what());
    return 1;
  }
}
