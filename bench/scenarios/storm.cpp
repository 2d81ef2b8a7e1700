// storm: a room of joined players moving at a steady rate, then a crowd of
// clients that all connect at once and go through Login, Register, Hello;
// the players measure their relays' latency before and during the crowd.

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <random>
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

constexpr std::size_t storm_players = 20;
constexpr std::size_t storm_handshakes = 1000;
constexpr std::size_t quick_storm_handshakes = 200;
constexpr double storm_moves_per_second = 6.0;
constexpr std::chrono::milliseconds storm_move_tick{2};
/// How long the players move before the crowd comes, and how long the quick form waits.
constexpr double quiet_seconds = 3.0;
constexpr double quick_quiet_seconds = 1.0;
/// The longest a crowd may take before the scenario gives up on it.
constexpr std::chrono::seconds storm_limit{60};

enum class Phase : int { warming, quiet, storm, done };

}  // namespace

void run_storm(Generator& generator, std::vector<Row>& rows) {
  WorkerPool& pool = generator.pool();
  if (pool.size() < 2) throw std::runtime_error("storm needs at least 2 generator threads");
  const bool quick = generator.quick();
  const std::size_t handshakes = quick ? quick_storm_handshakes : storm_handshakes;
  const auto server = generator.server(static_cast<int>(storm_players + handshakes + 100));
  const auto endpoint = server->endpoint();
  // The players live on the last thread, the crowd on the others, so that
  // the crowd's own RSA work never delays a player's reading of a relay.
  const std::size_t player_thread = pool.size() - 1;
  Counters counters(pool.size());
  std::atomic<Phase> phase{Phase::warming};
  // Written on the players' thread only, read once it has stopped.
  std::array<LatencyHistogram, 2> latencies;
  Room room(pool);
  fill_room(generator, room, endpoint, storm_players, Goal::joined, filling_concurrency, player_thread, counters,
            [&phase, &latencies](ThreadCounters& mine, GameConnection&, std::uint8_t got, const std::string& body) {
              if (got != header::MoveRelay) return;
              const auto relay = ombrelin::client::parse_move_relay(body);
              if (!relay) return;
              ++mine.delivered;
              const Phase now = phase.load(std::memory_order_relaxed);
              if (now != Phase::quiet && now != Phase::storm) return;
              latencies[now == Phase::quiet ? 0 : 1].record(micros_since_epoch(SteadyClock::now()) -
                                                              stamped_move_us(relay->record));
            });

  // One timer moves every player, each at its own phase of the period.
  struct Mover {
    std::shared_ptr<GameConnection> connection;
    SteadyClock::time_point next;
  };
  std::vector<Mover> movers;
  const auto period =
      std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(1.0 / storm_moves_per_second));
  std::mt19937 random(11);
  const auto start = SteadyClock::now();
  for (const auto& connection : room.connections) {
    movers.push_back({connection, start + SteadyClock::duration(random() % static_cast<std::uint64_t>(period.count()))});
  }
  auto timer = std::make_unique<boost::asio::steady_timer>(pool.context(player_thread));
  std::atomic<bool> moving{true};
  std::function<void()> tick = [&] {
    const auto at = SteadyClock::now();
    for (Mover& mover : movers) {
      if (mover.next > at) continue;
      mover.connection->send(header::Move, ombrelin::client::move_body(stamped_move(micros_since_epoch(at))));
      mover.next += period;
      if (mover.next < at) mover.next = at + period;
    }
    if (!moving) return;
    timer->expires_after(storm_move_tick);
    timer->async_wait([&tick](const boost::system::error_code& error) {
      if (!error) tick();
    });
  };
  // The timer is cancelled and destroyed on its own thread, also when a step below throws.
  struct StopMoving {
    std::atomic<bool>& moving;
    WorkerPool& pool;
    std::unique_ptr<boost::asio::steady_timer>& timer;
    std::size_t thread;
    ~StopMoving() {
      moving = false;
      pool.run_on_each([this](std::size_t index) {
        if (index == thread) timer.reset();
      });
    }
  } stop_moving{moving, pool, timer, player_thread};
  pool.post(player_thread, [&tick] { tick(); });
  sleep_for_seconds(0.5);
  phase = Phase::quiet;
  sleep_for_seconds(quick ? quick_quiet_seconds : quiet_seconds);

  // The crowd: every connection is made first, then each thread starts its share in one go.
  Counters crowd(pool.size());
  Room crowd_room(pool);
  std::vector<std::vector<std::shared_ptr<GameConnection>>> by_thread(player_thread);
  for (std::size_t i = 0; i < handshakes; ++i) {
    const std::size_t thread = i % player_thread;
    ThreadCounters* mine = &crowd.at(thread);
    GameConnection::Callbacks callbacks;
    // Each leaves once its handshake is done, as in the handshake scenario:
    // what is measured is the handshakes' cost, not a room fifty times larger.
    callbacks.ready = [mine](GameConnection& done) {
      ++mine->ready;
      done.close();
    };
    callbacks.ended = [mine](GameConnection&, const std::string& what) {
      mine->last_end = what;
      ++mine->ended;
    };
    auto connection = std::make_shared<GameConnection>(pool.context(thread), generator.key(thread), Goal::hello, "s",
                                                       generator.udp_sink_port(), std::move(callbacks));
    by_thread[thread].push_back(connection);
    crowd_room.add(connection, thread);
  }
  const CpuMark from = mark_cpu(server->pid(), pool);
  phase = Phase::storm;
  const auto storm_start = SteadyClock::now();
  for (std::size_t thread = 0; thread < player_thread; ++thread) {
    auto mine = by_thread[thread];
    pool.post(thread, [mine, endpoint] {
      for (const auto& connection : mine) connection->start(endpoint);
    });
  }
  const bool all = wait_for(
      [&] { return crowd.sum(&ThreadCounters::ready) >= handshakes || crowd.sum(&ThreadCounters::ended) > 0; },
      storm_limit);
  const auto storm_end = SteadyClock::now();
  phase = Phase::done;
  const CpuSpan span(from, mark_cpu(server->pid(), pool));
  if (!all || crowd.sum(&ThreadCounters::ended) > 0) {
    throw std::runtime_error("not every handshake of the crowd completed: " + crowd.describe_ends(pool));
  }
  // Reading the histograms after a task of the players' thread has run
  // orders the reads after every write of theirs.
  pool.run_on_each([](std::size_t) {});
  if (counters.sum(&ThreadCounters::ended) > 0) {
    throw std::runtime_error("a player's connection ended: " + counters.describe_ends(pool));
  }
  const double storm_seconds = std::chrono::duration<double>(storm_end - storm_start).count();
  const LatencyHistogram& quiet = latencies[0];
  const LatencyHistogram& storm = latencies[1];
  Row row;
  row.scenario = "storm";
  row.setting = format("%zu players moving at %.0f Moves/s each while %zu clients connect at once and do Login, "
                       "Register, Hello",
                       storm_players, storm_moves_per_second, handshakes);
  row.figure = format("relay latency during the crowd p50 **%.2f ms**, p99 **%.2f ms** (max %.2f ms, %llu relays)",
                      static_cast<double>(storm.percentile_us(0.5)) / 1000.0,
                      static_cast<double>(storm.percentile_us(0.99)) / 1000.0,
                      static_cast<double>(storm.max_us()) / 1000.0, static_cast<unsigned long long>(storm.count()));
  row.reference = format("before it p50 %.2f ms, p99 %.2f ms; the crowd's handshakes took %.2f s (%.0f/s)",
                         static_cast<double>(quiet.percentile_us(0.5)) / 1000.0,
                         static_cast<double>(quiet.percentile_us(0.99)) / 1000.0, storm_seconds,
                         static_cast<double>(handshakes) / std::max(1e-9, storm_seconds));
  row.server_cpu = span.server_text();
  row.generator_cpu = span.generator_text();
  rows.push_back(row);
}

}  // namespace bench
