// load: N joined players each send Moves and chat messages at fixed rates,
// both carrying their send time, and read everything relayed to them; the
// relay latency of each kind and the relays received against those expected.
// With --connect, relays from players of other runs are counted apart.

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>

#include <boost/asio/steady_timer.hpp>

#include "bench/scenarios/scenarios.hpp"
#include "bench/suite/cpu_span.hpp"
#include "bench/suite/room.hpp"
#include "bench/suite/stamps.hpp"
#include "bench/suite/worker_pool.hpp"
#include "client/messages.hpp"
#include "protocol/protocol.hpp"

namespace bench {

namespace {

namespace header = ombrelin::protocol::header;

constexpr long default_players = 20;
constexpr long default_seconds = 5;
constexpr long quick_seconds = 2;
constexpr double default_move_rate_per_second = 10;
constexpr double default_chat_rate_per_second = 1;
constexpr std::chrono::milliseconds tick{2};
/// After sending ends, what is still on its way may take this long.
constexpr std::chrono::milliseconds drain_limit{5000};
/// The chat text's prefix, followed by the sender's sequence number and its send time in microseconds.
constexpr const char* chat_marker = "load ";

/// What one thread's players received, touched on that thread only.
struct Received {
  // The histograms have no lock, so the main thread does not read them directly: at the end each
  // worker merges its own into the totals.
  LatencyHistogram move_latency;
  LatencyHistogram chat_latency;
  // The counters are atomic because the main thread sums them while the workers are still adding,
  // to decide when the drain is over.
  std::atomic<std::uint64_t> move_relays{0};
  std::atomic<std::uint64_t> chat_relays{0};
  std::atomic<std::uint64_t> foreign_relays{0};
  std::atomic<std::uint64_t> moves_sent{0};
  std::atomic<std::uint64_t> chats_sent{0};
  std::atomic<std::uint64_t> skipped{0};
};

/// One player's schedule, touched on its thread only.
struct Sender {
  std::shared_ptr<GameConnection> connection;
  SteadyClock::time_point next_move;
  SteadyClock::time_point next_chat;
  std::uint64_t chats = 0;
};

// A rate of 10 gives 100 ms. The rate must be above zero; run_load uses duration::max() for a kind
// that is switched off instead of calling this.
SteadyClock::duration period_of(double rate_per_second) {
  return std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(1.0 / rate_per_second));
}

/// Whether `next` is due at `now`; moves it on by `period`, skipping (and
/// counting) the sends that are more than one period late rather than
/// catching up in a burst.
bool due(SteadyClock::time_point now, SteadyClock::time_point& next, SteadyClock::duration period,
         std::atomic<std::uint64_t>& skipped) {
  if (now < next) return false;
  next += period;
  // With a period of 100 ms, next at 0 and now at 350, next first becomes 100, then 200 and 300
  // with two sends counted as skipped, and the loop stops because 400 is not before 350. The
  // caller sends once now, and 300 is already due at the following tick, so one late send at most
  // is made up.
  while (next + period < now) {
    next += period;
    ++skipped;
  }
  return true;
}

}  // namespace

void run_load(Generator& generator, std::vector<Row>& rows) {
  WorkerPool& pool = generator.pool();
  const auto& options = generator.options();
  const auto players = static_cast<std::size_t>(options.clients.value_or(default_players));
  const long seconds = options.seconds.value_or(generator.quick() ? quick_seconds : default_seconds);
  const double move_rate = options.move_rate.value_or(default_move_rate_per_second);
  const double chat_rate = options.chat_rate.value_or(default_chat_rate_per_second);
  const auto server = generator.server(static_cast<int>(players + 8));

  // Held by pointer because the atomics make Received impossible to move; indexed by worker
  // thread, like by_thread below.
  std::vector<std::unique_ptr<Received>> received;
  for (std::size_t i = 0; i < pool.size(); ++i) received.push_back(std::make_unique<Received>());
  // Written before `counting` goes true, read-only afterwards.
  std::set<std::uint32_t> player_ids;
  std::atomic<bool> counting{false};
  Counters counters(pool.size());
  Room room(pool);
  fill_room(generator, room, server->endpoint(), players, Goal::joined, filling_concurrency, 0, counters,
            [&](ThreadCounters& mine, GameConnection&, std::uint8_t got, const std::string& body) {
              // Relays that arrive while the room is still filling are dropped here. The acquire
              // pairs with the release store made once player_ids is complete, so a handler that
              // sees true can read the set without a lock.
              if (!counting.load(std::memory_order_acquire)) return;
              Received& counts = *received[mine.thread];
              const std::int64_t now_us = micros_since_epoch(SteadyClock::now());
              if (got == header::MoveRelay) {
                const auto relay = ombrelin::client::parse_move_relay(body);
                // A relay that does not parse, or whose id is not one of this run's players,
                // counts as foreign and enters neither the relay count nor the latencies.
                if (!relay || player_ids.count(relay->id) == 0) {
                  ++counts.foreign_relays;
                  return;
                }
                ++counts.move_relays;
                counts.move_latency.record(now_us - stamped_move_us(relay->record));
              } else if (got == header::MessageRelay) {
                const auto relay = ombrelin::client::parse_message_relay(body);
                unsigned sender = 0;
                unsigned long long sequence = 0;
                long long sent_us = 0;
                const auto marker = relay ? relay->message.find(chat_marker) : std::string::npos;
                // The null check comes first since relay is dereferenced after it. The envelope
                // must open with the sender's id, and two numbers must follow the marker: "load 17
                // 1234567" yields sequence 17 and send time 1234567. The sequence is read only to
                // get past it to the time.
                if (!relay || std::sscanf(relay->envelope.c_str(), "{\"id\":\"%u\"", &sender) != 1 ||
                    player_ids.count(sender) == 0 || marker == std::string::npos ||
                    std::sscanf(relay->message.c_str() + marker + std::strlen(chat_marker), "%llu %lld", &sequence,
                                &sent_us) != 2) {
                  ++counts.foreign_relays;
                  return;
                }
                ++counts.chat_relays;
                counts.chat_latency.record(now_us - sent_us);
              }
            });
  for (const auto& connection : room.connections) player_ids.insert(connection->user_id());

  // Every thread drives its own players from one timer, at phases spread
  // over the period so that they don't all send in the same instant.
  const auto move_period = move_rate > 0 ? period_of(move_rate) : SteadyClock::duration::max();
  const auto chat_period = chat_rate > 0 ? period_of(chat_rate) : SteadyClock::duration::max();
  struct ThreadSenders {
    std::vector<Sender> senders;
    std::unique_ptr<boost::asio::steady_timer> timer;
  };
  std::vector<ThreadSenders> by_thread(pool.size());
  const auto start = SteadyClock::now();
  for (std::size_t i = 0; i < room.connections.size(); ++i) {
    // With 20 players, player 5 has phase 0.25 and sends its first Move 25 ms after start when the
    // period is 100 ms.
    const double phase = static_cast<double>(i) / static_cast<double>(room.connections.size());
    const auto offset = [&](SteadyClock::duration period) {
      // duration::max() marks a kind that is off. Adding it to start would overflow, so its first
      // send is put at the end of time, and on_tick checks the rate before it calls due.
      if (period == SteadyClock::duration::max()) return SteadyClock::time_point::max();
      return start + std::chrono::duration_cast<SteadyClock::duration>(period * phase);
    };
    by_thread[room.thread_of[i]].senders.push_back({room.connections[i], offset(move_period), offset(chat_period), 0});
  }
  const auto end = start + std::chrono::seconds(seconds);
  std::atomic<bool> sending{true};
  // A named std::function, so that the timer's handler can call it again. The handler holds only a
  // reference, so this object must outlive the pending waits; the timers are cancelled and then
  // destroyed further down.
  std::function<void(std::size_t)> on_tick = [&](std::size_t thread) {
    ThreadSenders& mine = by_thread[thread];
    Received& counts = *received[thread];
    // One reading serves the whole pass: it decides what is due and is also the stamp sent. The
    // measured latency therefore includes the time the loop needs to reach a player, but not how
    // late the tick itself was.
    const auto now = SteadyClock::now();
    for (Sender& sender : mine.senders) {
      if (move_rate > 0 && due(now, sender.next_move, move_period, counts.skipped)) {
        sender.connection->send(header::Move, ombrelin::client::move_body(stamped_move(micros_since_epoch(now))),
                                false);
        ++counts.moves_sent;
      }
      if (chat_rate > 0 && due(now, sender.next_chat, chat_period, counts.skipped)) {
        sender.connection->send(header::Message,
                                std::string("{\"text\":\"") + chat_marker + std::to_string(sender.chats++) + " " +
                                    std::to_string(micros_since_epoch(now)) + "\"}",
                                false);
        ++counts.chats_sent;
      }
      sender.connection->flush();
    }
    if (!sending || now >= end) return;
    mine.timer->expires_after(tick);
    mine.timer->async_wait([&on_tick, thread](const boost::system::error_code& error) {
      if (!error) on_tick(thread);
    });
  };
  counting.store(true, std::memory_order_release);
  const CpuMark from = mark_cpu(server->pid(), pool);
  // Each timer is made and first armed on its own worker, as an asio timer must not be used from
  // two threads at once.
  pool.run_on_each([&](std::size_t thread) {
    by_thread[thread].timer = std::make_unique<boost::asio::steady_timer>(pool.context(thread));
    on_tick(thread);
  });
  sleep_for_seconds(static_cast<double>(seconds));
  // The flag goes down before the cancel: a wait that has already completed still runs on_tick
  // with no error, and would otherwise arm the timer again.
  sending = false;
  pool.run_on_each([&](std::size_t thread) { by_thread[thread].timer->cancel(); });
  // Taken before the drain, so waiting and merging don't count toward the CPU figures.
  const CpuSpan span(from, mark_cpu(server->pid(), pool));

  const auto sum = [&](std::atomic<std::uint64_t> Received::*field) {
    std::uint64_t total = 0;
    for (const auto& counts : received) total += (counts.get()->*field).load();
    return total;
  };
  // A Move is expected at every player but its sender, a chat message at the sender too. 20
  // players at the default rates for 5 s send about 1000 Moves and 100 chats, so about 19000 and
  // 2000 relays.
  const std::uint64_t moves_expected = sum(&Received::moves_sent) * (players - 1);
  const std::uint64_t chats_expected = sum(&Received::chats_sent) * players;
  // What is still on its way was sent within the run; wait for it too.
  wait_for(
      [&] { return sum(&Received::move_relays) >= moves_expected && sum(&Received::chat_relays) >= chats_expected; },
      drain_limit);
  counting.store(false, std::memory_order_release);
  LatencyHistogram move_latency;
  LatencyHistogram chat_latency;
  std::mutex merge_mutex;
  pool.run_on_each([&](std::size_t thread) {
    std::lock_guard<std::mutex> lock(merge_mutex);
    move_latency.merge(received[thread]->move_latency);
    chat_latency.merge(received[thread]->chat_latency);
    by_thread[thread].timer.reset();
  });
  // Read before the room is emptied, so that only ends during the run are counted.
  const bool ended = counters.sum(&ThreadCounters::ended) > 0;
  const std::string end_text = ended ? counters.describe_ends(pool) : "";
  room.empty();

  const auto latency_text = [](const LatencyHistogram& latencies) {
    return format(
        "p50 **%.2f ms**, p99 **%.2f ms**, max %.2f ms", static_cast<double>(latencies.percentile_us(0.5)) / 1000.0,
        static_cast<double>(latencies.percentile_us(0.99)) / 1000.0, static_cast<double>(latencies.max_us()) / 1000.0);
  };
  // Unsigned subtraction would wrap if more arrived than expected, so that case gives 0.
  const auto missing = [](std::uint64_t expected, std::uint64_t got) { return expected > got ? expected - got : 0; };
  Row row;
  row.scenario = "load";
  row.setting =
      format("N = %zu players, %g Moves/s and %g chat messages/s each, %ld s", players, move_rate, chat_rate, seconds);
  row.figure =
      "move relay latency " + latency_text(move_latency) + "; chat relay latency " + latency_text(chat_latency);
  row.reference =
      format("move relays %" PRIu64 " of %" PRIu64 " (%" PRIu64 " missing), chat relays %" PRIu64 " of %" PRIu64
             " (%" PRIu64 " missing); %" PRIu64 " sends skipped while late, %" PRIu64 " foreign relays",
             sum(&Received::move_relays), moves_expected, missing(moves_expected, sum(&Received::move_relays)),
             sum(&Received::chat_relays), chats_expected, missing(chats_expected, sum(&Received::chat_relays)),
             sum(&Received::skipped), sum(&Received::foreign_relays));
  row.server_cpu = span.server_text();
  row.generator_cpu = span.generator_text();
  rows.push_back(row);
  // Thrown after the row is stored, so the figures are already in rows.
  if (ended) throw std::runtime_error("a player's connection ended: " + end_text);
}

}  // namespace bench
