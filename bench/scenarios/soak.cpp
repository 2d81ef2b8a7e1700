// soak: a long run. Every player joins, moves at a fixed rate and chats
// with numbered messages; a share of them leave and come back at random
// moments. The server's resident memory after a warm-up and at the end
// (with the same players connected), every ERROR line of its log, and
// whether every chat relay reached every player connected throughout, in order.

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include <boost/asio/steady_timer.hpp>

#include "bench/scenarios/scenarios.hpp"
#include "bench/suite/cpu_span.hpp"
#include "bench/suite/latency_histogram.hpp"
#include "bench/suite/process_probe.hpp"
#include "bench/suite/room.hpp"
#include "bench/suite/stamps.hpp"
#include "bench/suite/worker_pool.hpp"
#include "client/messages.hpp"
#include "protocol/protocol.hpp"

namespace bench {

namespace {

using Seconds = std::chrono::duration<double>;
using Milliseconds = std::chrono::milliseconds;
namespace header = ombrelin::protocol::header;

constexpr long default_players = 200;
constexpr long quick_players = 20;
constexpr long default_seconds = 600;
constexpr long quick_seconds = 3;
constexpr double default_move_rate_per_second = 6;
constexpr double default_chat_rate_per_second = 0.5;
constexpr double default_churn_share = 0.1;
constexpr double quick_churn_share = 0.25;
// The pause between two passes over a thread's players. A move or chat goes out on the first pass
// after its due time, so this bounds the precision of the sending times.
constexpr Milliseconds tick{2};
/// How long a leaving player stays connected, and then away; --quick scales both down.
constexpr double min_stay_seconds = 5;
constexpr double max_stay_seconds = 30;
constexpr double min_away_seconds = 0.5;
constexpr double max_away_seconds = 3;
constexpr double quick_time_scale = 0.1;
/// Traffic before the first memory sample, so that buffers have grown to their working size.
constexpr double warm_up_seconds = 10;
// The longest wait for relays still on their way after the traffic stops; the wait ends early once
// none is missing.
constexpr Milliseconds drain_limit{30000};
constexpr Milliseconds fill_limit{180000};
constexpr Milliseconds all_back_limit{60000};
constexpr Milliseconds server_watch_period{100};
/// The memory goal: the end's resident memory at most this much above the start's.
constexpr double memory_growth_goal_percent = 10.0;

// Fractions of a clock tick are cut off, not rounded.
SteadyClock::duration seconds_of(double value) {
  return std::chrono::duration_cast<SteadyClock::duration>(Seconds(value));
}

/// The number in a chat text made by chat_text.
std::optional<std::uint64_t> chat_number(const std::string& text) {
  // Has to match what chat_text writes, byte for byte; a chat with another beginning is left out
  // of the count.
  static const std::string prefix = "{\"text\":\"soak ";
  if (text.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  std::uint64_t value = 0;
  std::size_t i = prefix.size();
  // At least one digit is required, so a bare prefix gives nullopt and not message 0. Whatever
  // follows the digits is ignored.
  if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) value = value * 10 + (text[i] - '0');
  return value;
}

// Number 7 becomes {"text":"soak 7"}, which chat_number turns back into 7.
std::string chat_text(std::uint64_t number) { return "{\"text\":\"soak " + std::to_string(number) + "\"}"; }

/// The sender's user id from a relay's envelope {"id":"N",...}.
std::optional<std::uint32_t> envelope_id(const std::string& envelope) {
  // The search pattern is 6 characters long, so at + 6 is the first digit: in {"id":"42"} the
  // match is at 1 and the digits start at 7. An id that does not start with a digit gives nullopt.
  const std::size_t at = envelope.find("\"id\":\"");
  if (at == std::string::npos) return std::nullopt;
  std::uint32_t id = 0;
  std::size_t i = at + 6;
  if (i >= envelope.size() || envelope[i] < '0' || envelope[i] > '9') return std::nullopt;
  for (; i < envelope.size() && envelope[i] >= '0' && envelope[i] <= '9'; ++i) id = id * 10 + (envelope[i] - '0');
  return id;
}

// `players` includes the churners. `time_scale` multiplies the stay and away times only, not the
// rates or the length of the run.
struct Settings {
  std::size_t players = 0;
  std::size_t churners = 0;
  long seconds = 0;
  double move_rate = 0;
  double chat_rate = 0;
  double time_scale = 1;
};

/// What one receiver heard from one sender.
struct Heard {
  // `next` is one above the last number that was accepted in order. Hearing 0, 1, 3, 2 leaves
  // count 4, gaps 1 (3 came when 2 was due), out_of_order 1 (the late 2) and next 4. A repeated
  // number also counts as out of order.
  std::uint64_t count = 0;
  std::uint64_t next = 0;
  std::uint64_t out_of_order = 0;
  std::uint64_t gaps = 0;
};

/// One player, touched only on its thread.
struct Player {
  // The index of the pool thread that owns this player; every later use of the other fields has to
  // be posted there.
  std::size_t thread = 0;
  bool steady = true;
  std::shared_ptr<GameConnection> connection;
  // True from the connection's ready callback until the player leaves or the connection ends.
  // Nothing is sent while it is false.
  bool joined = false;
  SteadyClock::time_point next_move{};
  SteadyClock::time_point next_chat{};
  SteadyClock::time_point leave_at{};
  SteadyClock::time_point back_at{};
  // Also the number of the next chat. It starts again at 0 with each connection, together with
  // `heard`.
  std::uint64_t chats_sent = 0;
  std::unordered_map<std::uint32_t, Heard> heard;
  // The reason the last connection ended; a later reconnection does not clear it.
  std::string ended;
};

// What one pool thread works with. The counters are atomic because the main thread adds them up
// while traffic runs; the timer, random generator and histogram have no such protection and belong
// to the pool thread.
struct ThreadState {
  std::vector<std::unique_ptr<Player>> players;
  std::unique_ptr<boost::asio::steady_timer> timer;
  std::mt19937 random;
  LatencyHistogram latencies;
  std::atomic<std::uint64_t> moves{0};
  std::atomic<std::uint64_t> move_relays{0};
  std::atomic<std::uint64_t> chats{0};
  std::atomic<std::uint64_t> sessions{0};
  std::atomic<std::uint64_t> joined{0};
  std::atomic<std::uint64_t> steady_ended{0};
  std::atomic<std::uint64_t> churn_failures{0};
};

/// After the chat stopped: what the steady players heard of each other.
struct Verdict {
  // Over all pairs of steady receiver and steady sender, `heard` plus `missing` equals `expected`.
  // The churner fields are reported but have no expected total, because those senders' counts
  // restart.
  std::uint64_t expected = 0;
  std::uint64_t heard = 0;
  std::uint64_t missing = 0;
  std::uint64_t out_of_order = 0;
  std::uint64_t churner_out_of_order = 0;
  std::uint64_t churner_gaps = 0;
};

class Soak {
public:
  // The first `churners` players are the ones that leave, and players are dealt to the threads in
  // turn, so with 4 threads and 20 churners each thread gets 5. The fixed seeds give every run the
  // same random sequences per thread.
  Soak(const Settings& settings, Generator& generator, const boost::asio::ip::tcp::endpoint& server)
      : settings_(settings), generator_(generator), pool_(generator.pool()), server_(server) {
    for (std::size_t i = 0; i < pool_.size(); ++i) {
      threads_.push_back(std::make_unique<ThreadState>());
      threads_.back()->random.seed(static_cast<unsigned>(1000 + i));
    }
    for (std::size_t i = 0; i < settings.players; ++i) {
      auto player = std::make_unique<Player>();
      player->thread = i % pool_.size();
      player->steady = i >= settings.churners;
      threads_[player->thread]->players.push_back(std::move(player));
    }
  }

  /// Closes every connection on its thread: their callbacks write to this.
  ~Soak() { close_all(); }
  // Callbacks and timer handlers hold `this`, so the object must stay where it is.
  Soak(const Soak&) = delete;
  Soak& operator=(const Soak&) = delete;

  // Takes a pointer to the counter to add up. While traffic runs the threads are read one after
  // another, so the total is not a snapshot of one moment.
  std::uint64_t sum(std::atomic<std::uint64_t> ThreadState::*field) const {
    std::uint64_t total = 0;
    for (const auto& state : threads_) total += (state.get()->*field).load();
    return total;
  }

  /// Every player joins, a few at a time.
  void fill() {
    // Reading the player lists from this thread works because they do not change after the
    // constructor; the players themselves are touched only through a post.
    std::vector<Player*> all;
    for (auto& state : threads_) {
      for (auto& player : state->players) all.push_back(player.get());
    }
    std::size_t started = 0;
    const auto deadline = SteadyClock::now() + fill_limit;
    while (sum(&ThreadState::joined) < all.size()) {
      // While filling, any connection that ends is fatal, a churner's too, since the run has to
      // begin with everybody in.
      if (sum(&ThreadState::steady_ended) + sum(&ThreadState::churn_failures) > 0) {
        throw std::runtime_error("a player could not join: " + first_end());
      }
      if (SteadyClock::now() >= deadline) throw std::runtime_error("the room did not fill in time");
      // Started minus joined is the number of handshakes under way; a new one begins only below
      // the limit. With a free place the loop goes round without sleeping.
      if (started < all.size() && started - sum(&ThreadState::joined) < filling_concurrency) {
        Player* player = all[started++];
        pool_.post(player->thread, [this, player] { connect(*player); });
        continue;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  /// Moving, chatting and (while churning) leaving and coming back, from one timer per thread.
  void start_traffic() {
    pool_.run_on_each([this](std::size_t i) {
      ThreadState& state = *threads_[i];
      const auto now = SteadyClock::now();
      for (auto& player : state.players) {
        // A random first due time within one period spreads the players out; otherwise they would
        // all send in the same pass. At 6 moves a second the offset is below 167 ms.
        player->next_move = now + SteadyClock::duration(state.random() % move_period().count());
        player->next_chat = now + SteadyClock::duration(state.random() % chat_period().count());
        if (!player->steady) player->leave_at = now + stay_time(state);
      }
      state.timer = std::make_unique<boost::asio::steady_timer>(pool_.context(i));
      // Called directly for the first pass; from then on on_tick arms the timer itself.
      on_tick(i);
    });
  }

  void set_churning(bool on) { churning_ = on; }
  void set_chatting(bool on) { chatting_ = on; }
  void stop_traffic() {
    // Cleared before the cancel: a tick that is already queued runs once more, but then sees the
    // flag and does not arm the timer again.
    traffic_ = false;
    pool_.run_on_each([this](std::size_t i) {
      if (threads_[i]->timer) threads_[i]->timer->cancel();
    });
  }

  /// Whether every player is connected and joined.
  bool all_joined() {
    // Each thread looks at its own players, and one that is away or still in its handshake makes
    // the answer false.
    std::atomic<bool> all{true};
    pool_.run_on_each([&](std::size_t i) {
      for (auto& player : threads_[i]->players) {
        if (!player->joined) all = false;
      }
    });
    return all;
  }

  /// Each steady player must have heard each steady player's every message once, in order.
  Verdict verdict() {
    // Two passes are needed: every thread first adds its steady senders' counts, and only with the
    // full map can receivers be checked. The map includes the receiver itself, so own messages are
    // expected back: 3 steady players with 10 chats each give 3 * 3 * 10 = 90.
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
          // Capped at what was sent, so that duplicates from one sender cannot hide losses from
          // another. With 10 sent and 8 heard, 2 are missing.
          result.heard += std::min(heard, sent);
          if (heard < sent) result.missing += sent - heard;
        }
        for (const auto& [sender, heard] : player->heard) {
          if (steady_sent.count(sender)) {
            // A steady sender's gaps count as errors here. A relay lost in the middle shows up
            // both as missing and as a gap; one lost at the end shows only as missing.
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

  // Each histogram is read on the thread that records into it, and the mutex guards only the
  // merged copy.
  LatencyHistogram latencies() {
    LatencyHistogram merged;
    std::mutex mutex;
    pool_.run_on_each([&](std::size_t i) {
      std::lock_guard<std::mutex> lock(mutex);
      merged.merge(threads_[i]->latencies);
    });
    return merged;
  }

  // Runs twice in a complete run, once before the server is stopped and again from the destructor.
  void close_all() {
    pool_.run_on_each([this](std::size_t i) {
      for (auto& player : threads_[i]->players) {
        if (player->connection) player->connection->close();
      }
      threads_[i]->timer.reset();
    });
  }

  // Threads are visited in whatever order they take the lock, so with several ends this is one of
  // them and not necessarily the earliest.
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
  SteadyClock::duration move_period() const { return seconds_of(1.0 / settings_.move_rate); }
  SteadyClock::duration chat_period() const { return seconds_of(1.0 / settings_.chat_rate); }
  // Both bounds are scaled, so with --quick a stay of 5 to 30 seconds becomes 0.5 to 3.
  SteadyClock::duration random_seconds(ThreadState& state, double low, double high) const {
    std::uniform_real_distribution<double> pick(low * settings_.time_scale, high * settings_.time_scale);
    return seconds_of(pick(state.random));
  }
  SteadyClock::duration stay_time(ThreadState& state) const {
    return random_seconds(state, min_stay_seconds, max_stay_seconds);
  }

  // Must run on the player's thread. It opens a new session and forgets the old one's counts, so
  // the numbering starts at 0 for sender and receiver alike.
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
    // A steady player is not reconnected, because it would no longer have heard everything, and
    // its end makes the run fail. A churner gets a new back_at, 3 seconds ahead (0.3 with
    // --quick), and on_tick tries again.
    callbacks.ended = [this, &player, &state](GameConnection&, const std::string& what) {
      player.ended = what;
      player.joined = false;
      if (player.steady) {
        ++state.steady_ended;
      } else {
        ++state.churn_failures;
        player.back_at = SteadyClock::now() + seconds_of(max_away_seconds * settings_.time_scale);
      }
    };
    // The callbacks refer to the player and its thread's state by reference; both are held through
    // unique_ptr, so their addresses do not move.
    player.connection =
        std::make_shared<GameConnection>(pool_.context(player.thread), generator_.key(player.thread), Goal::joined,
                                         "soak", generator_.udp_sink_port(), std::move(callbacks));
    player.connection->start(server_);
  }

  // Move relays are timed for every player, but chats are tracked only for steady receivers, since
  // a churner misses whatever is sent while it is away.
  void on_command(Player& player, ThreadState& state, std::uint8_t got, const std::string& body) {
    if (got == header::MoveRelay) {
      const auto relay = ombrelin::client::parse_move_relay(body);
      if (!relay) return;
      ++state.move_relays;
      // The sender wrote its clock into the move, and all players live in this process, so the two
      // times come from the same clock.
      state.latencies.record(micros_since_epoch(SteadyClock::now()) - stamped_move_us(relay->record));
      return;
    }
    if (got != header::MessageRelay || !player.steady) return;
    const auto relay = ombrelin::client::parse_message_relay(body);
    if (!relay) return;
    const auto sender = envelope_id(relay->envelope);
    const auto number = chat_number(relay->message);
    if (!sender || !number) return;
    // The first relay from a sender creates its entry with next at 0, so a sender first heard at
    // number 3 counts 3 gaps.
    Heard& heard = player.heard[*sender];
    if (*number < heard.next) {
      ++heard.out_of_order;
    } else {
      if (*number > heard.next) heard.gaps += *number - heard.next;
      heard.next = *number + 1;
    }
    ++heard.count;
  }

  // One pass over the thread's players: churners leave or return first, then whoever is joined
  // sends what is due.
  void on_tick(std::size_t thread) {
    ThreadState& state = *threads_[thread];
    const auto now = SteadyClock::now();
    for (auto& owned : state.players) {
      Player& player = *owned;
      if (!player.steady) {
        if (churning_ && player.joined && now >= player.leave_at) {
          // Cleared before the close, so this player sends nothing more and all_joined counts it
          // as away at once.
          player.joined = false;
          player.connection->close();
          player.back_at = now + random_seconds(state, min_away_seconds, max_away_seconds);
          continue;
        }
        // Whoever is away comes back, also once the leaving has stopped.
        if (!player.joined && player.connection && !player.connection->is_open() && now >= player.back_at) {
          player.leave_at = now + stay_time(state) + random_seconds(state, 0, 1);
          // Keeps later passes from opening a second connection while this one is still in its
          // handshake. If the attempt fails, the ended callback sets a real time again.
          player.back_at = SteadyClock::time_point::max();
          connect(player);
          continue;
        }
      }
      if (!player.joined) continue;
      if (now >= player.next_move) {
        player.connection->send(header::Move, ombrelin::client::move_body(stamped_move(micros_since_epoch(now))));
        ++state.moves;
        player.next_move += move_period();
        // A short delay is made up by keeping to the schedule, but a long one does not cause a
        // burst. With a period of 166 ms, a move due at 1000 and sent at 1400 would be due again
        // at 1166, so it is put at 1566.
        if (player.next_move < now) player.next_move = now + move_period();
      }
      if (chatting_ && now >= player.next_chat) {
        player.connection->send(header::Message, chat_text(player.chats_sent++));
        ++state.chats;
        player.next_chat += chat_period();
        if (player.next_chat < now) player.next_chat = now + chat_period();
      }
    }
    // Checked after the pass, so the last tick may still send; it just does not arm another.
    if (!traffic_) return;
    state.timer->expires_after(tick);
    state.timer->async_wait([this, thread](const boost::system::error_code& error) {
      // A cancelled wait arrives with an error and ends the chain of ticks.
      if (!error) on_tick(thread);
    });
  }

  const Settings settings_;
  Generator& generator_;
  WorkerPool& pool_;
  boost::asio::ip::tcp::endpoint server_;
  // Held by pointer because ThreadState contains atomics and cannot be moved when the vector
  // grows.
  std::vector<std::unique_ptr<ThreadState>> threads_;
  // The main thread sets these flags and the pool threads read them on their next pass.
  std::atomic<bool> churning_{true};
  std::atomic<bool> chatting_{true};
  std::atomic<bool> traffic_{true};
};

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// Throws when there is no process id or no process to sample, so that a memory row is never built
// from a made-up figure.
ProcessSample sample_server(const ServerUnderTest& server) {
  const auto pid = server.pid();
  if (!pid) throw std::runtime_error("soak needs the server's process: --pid with --connect");
  const auto sample = sample_process(*pid);
  if (!sample) throw std::runtime_error("the server is gone");
  return *sample;
}

}  // namespace

void run_soak(Generator& generator, std::vector<Row>& rows) {
  const auto& options = generator.options();
  const bool quick = generator.quick();
  Settings settings;
  // At least two players.
  settings.players =
      static_cast<std::size_t>(std::max(2L, options.clients.value_or(quick ? quick_players : default_players)));
  settings.seconds = options.seconds.value_or(quick ? quick_seconds : default_seconds);
  settings.move_rate = options.move_rate.value_or(default_move_rate_per_second);
  settings.chat_rate = options.chat_rate.value_or(default_chat_rate_per_second);
  if (settings.chat_rate <= 0) throw std::runtime_error("soak needs a --chat-rate above 0");
  // Adding 0.5 before the cast rounds to the nearest whole player: 200 * 0.1 gives 20, and 25 *
  // 0.1 = 2.5 gives 3.
  settings.churners =
      static_cast<std::size_t>(static_cast<double>(settings.players) *
                                   options.churn_share.value_or(quick ? quick_churn_share : default_churn_share) +
                               0.5);
  settings.time_scale = quick ? quick_time_scale : 1.0;
  const auto server = generator.server(static_cast<int>(settings.players + 100));
  Soak soak(settings, generator, server->endpoint());
  soak.fill();
  soak.start_traffic();
  // A quarter of the run at most: 10 s for the default 600 s, 0.75 s for the quick 3 s. It comes
  // on top of the measured time.
  sleep_for_seconds(std::min<double>(warm_up_seconds, static_cast<double>(settings.seconds) / 4.0));
  const ProcessSample start_sample = sample_server(*server);
  const CpuMark from = mark_cpu(server->pid(), generator.pool());
  const auto end_at = SteadyClock::now() + std::chrono::seconds(settings.seconds);
  while (SteadyClock::now() < end_at) {
    // Checked every 100 ms, so that a server that ends stops the run soon and not after the full
    // time.
    if (!server->running()) throw std::runtime_error("the server ended during the run");
    std::this_thread::sleep_for(server_watch_period);
  }
  // Everybody back, so the end is measured with as many sessions as the start.
  soak.set_churning(false);
  // Running out of time does not throw here. The result goes into the row and the final check, so
  // the measurements are still reported.
  const bool back = wait_for([&] { return soak.all_joined(); }, all_back_limit);
  // Sampled before the chat and moves stop, so the server is under the same kind of traffic as at
  // the first sample.
  const ProcessSample end_sample = sample_server(*server);
  const CpuSpan span(from, mark_cpu(server->pid(), generator.pool()));
  // The sending has to end before the verdict: with chats_sent fixed, `missing` can only fall as
  // late relays arrive.
  soak.set_chatting(false);
  soak.stop_traffic();
  // Let every relay already sent arrive.
  Verdict verdict;
  wait_for(
      [&] {
        // Stored outside the lambda, so the last verdict is kept when the wait times out.
        verdict = soak.verdict();
        return verdict.missing == 0;
      },
      drain_limit);
  const auto latencies = soak.latencies();
  // Read before close_all, so it describes an end during the run and not one from the closing
  // below.
  const std::string first_end = soak.first_end();
  soak.close_all();
  const auto errors = server->error_lines();
  const auto status = server->stop();
  for (const auto& line : errors) std::fprintf(stderr, "soak: server %s\n", line.c_str());

  // From 50 MiB at the start to 54 MiB at the end is +8.0 %; a shrinking server gives a negative
  // figure.
  const double growth =
      100.0 * (static_cast<double>(end_sample.resident_bytes) - static_cast<double>(start_sample.resident_bytes)) /
      static_cast<double>(start_sample.resident_bytes);
  // Only the steady players' relays, the order of churners' relays, everybody's return and the
  // steady connections decide this. Memory growth, churners' gaps, failed reconnections and ERROR
  // lines are reported without failing the run.
  const bool sound = back && verdict.missing == 0 && verdict.out_of_order == 0 && verdict.churner_out_of_order == 0 &&
                     soak.sum(&ThreadState::steady_ended) == 0;
  const std::string setting =
      format("%zu players (%zu leave and come back), %ld s, %.1f Moves/s and a chat every %.0f ms each",
             settings.players, settings.churners, settings.seconds, settings.move_rate, 1000.0 / settings.chat_rate);
  Row memory;
  memory.scenario = "soak";
  memory.setting = setting;
  memory.figure = format(
      "resident memory: start %.2f MiB, end **%.2f MiB (%+.1f %%)**, %s the %.0f %% goal; every "
      "player %s",
      mib(start_sample.resident_bytes), mib(end_sample.resident_bytes), growth,
      growth <= memory_growth_goal_percent ? "within" : "OUTSIDE", memory_growth_goal_percent,
      back ? "connected at both" : "NOT all back at the end");
  memory.reference = format(
      "sessions opened %" PRIu64 " (%zu at the start); moves sent %" PRIu64 ", move relays received %" PRIu64
      ", latency p50 %.2f ms, p99 %.2f ms, max %.1f ms",
      soak.sum(&ThreadState::sessions), settings.players, soak.sum(&ThreadState::moves),
      soak.sum(&ThreadState::move_relays), static_cast<double>(latencies.percentile_us(0.5)) / 1000.0,
      static_cast<double>(latencies.percentile_us(0.99)) / 1000.0, static_cast<double>(latencies.max_us()) / 1000.0);
  memory.server_cpu = span.server_text();
  memory.generator_cpu = span.generator_text();
  rows.push_back(memory);
  Row relays;
  relays.scenario = "soak";
  relays.setting = format("chat messages sent: %" PRIu64, soak.sum(&ThreadState::chats));
  relays.figure = format(
      "relays among players connected throughout: %" PRIu64 " of %" PRIu64 " heard, **%" PRIu64 " missing, %" PRIu64
      " out of order or skipped**; from players who left and came back: %" PRIu64 " out of order, %" PRIu64 " skipped",
      verdict.heard, verdict.expected, verdict.missing, verdict.out_of_order, verdict.churner_out_of_order,
      verdict.churner_gaps);
  // An exit status of -1 stands for a server whose status was not obtained.
  relays.reference =
      format("steady connections that ended %" PRIu64 ", reconnections that failed %" PRIu64
             "%s%s; server ERROR lines %zu; server exit status %d",
             soak.sum(&ThreadState::steady_ended), soak.sum(&ThreadState::churn_failures),
             first_end.empty() ? "" : ", first: ", first_end.c_str(), errors.size(), status ? *status : -1);
  rows.push_back(relays);
  // Thrown only after both rows are appended, so the caller still has the figures that explain the
  // failure.
  if (!sound) throw std::runtime_error("relays were lost or reordered, or a steady player's connection ended");
}

}  // namespace bench
