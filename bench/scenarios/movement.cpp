// movement: N joined players each send Moves carrying their send time at a
// fixed rate; every other player measures the relay's latency. With --netns
// every setting runs again with the players in a network namespace of their
// own, over a veth pair.

#include <atomic>
#include <stdexcept>

#include "bench/scenarios/scenarios.hpp"
#include "bench/suite/client_namespace.hpp"
#include "bench/suite/cpu_span.hpp"
#include "bench/suite/move_driver.hpp"
#include "bench/suite/room.hpp"
#include "bench/suite/stamps.hpp"
#include "bench/suite/worker_pool.hpp"
#include "client/messages.hpp"
#include "protocol/protocol.hpp"

namespace bench {

namespace {

namespace header = ombrelin::protocol::header;

constexpr double moves_per_second = 6.0;

/// The rows of one setting of the players' network: loopback, or the veth
/// pair of `clients`.
void movement_rows(Generator& generator, const std::vector<std::size_t>& settings, const ClientNamespace* clients,
                   std::vector<Row>& rows) {
  WorkerPool& pool = generator.pool();
  const bool quick = generator.quick();
  for (const std::size_t players : settings) {
    const auto server = generator.server(static_cast<int>(players + 100));
    Counters counters(pool.size());
    std::atomic<bool> recording{false};
    Room room(pool);
    fill_room(generator, room, client_endpoint(server->endpoint(), clients), players, Goal::joined, filling_concurrency, 0, counters,
              [&recording](ThreadCounters& mine, GameConnection&, std::uint8_t got, const std::string& body) {
                if (got != header::MoveRelay) return;
                const auto relay = ombrelin::client::parse_move_relay(body);
                if (!relay) return;
                ++mine.delivered;
                if (!recording.load(std::memory_order_relaxed)) return;
                mine.latencies.record(micros_since_epoch(SteadyClock::now()) - stamped_move_us(relay->record));
              });
    // Every thread moves its own players from one timer: each player sends a
    // Move carrying its send time every 1/6 s, starting at a random phase.
    MoveDriver driver(pool, room, moves_per_second, 7,
                      [&counters](std::size_t thread, std::size_t, GameConnection& connection,
                                  SteadyClock::time_point at) {
                        connection.send(header::Move, ombrelin::client::move_body(stamped_move(micros_since_epoch(at))));
                        ++counters.at(thread).sent;
                      });
    driver.start();
    sleep_for_seconds(quick ? 0.5 : 2.0);
    recording = true;
    const CpuMark from = mark_cpu(server->pid(), pool);
    const std::uint64_t sent_from = counters.sum(&ThreadCounters::sent);
    const std::uint64_t relays_from = counters.sum(&ThreadCounters::delivered);
    sleep_for_seconds(quick ? 1.5 : 10.0);
    const std::uint64_t sent_to = counters.sum(&ThreadCounters::sent);
    const std::uint64_t relays_to = counters.sum(&ThreadCounters::delivered);
    const CpuSpan span(from, mark_cpu(server->pid(), pool));
    recording = false;
    driver.stop();
    const LatencyHistogram latencies = counters.merged_latencies(pool);
    if (counters.sum(&ThreadCounters::ended) > 0) {
      throw std::runtime_error("a player's connection ended: " + counters.describe_ends(pool));
    }
    room.empty();
    driver.release();
    const double moves = static_cast<double>(sent_to - sent_from);
    const double relays = static_cast<double>(relays_to - relays_from);
    Row row;
    row.scenario = clients ? "movement (veth)" : "movement";
    row.setting = format("N = %zu players, %.0f Moves/s each", players, moves_per_second);
    if (clients) row.setting += ", players in another network namespace";
    row.figure = format("relay latency p50 **%.2f ms**, p99 **%.2f ms**; %.0f relays/s (%.0f %% of %.0f expected)",
                        static_cast<double>(latencies.percentile_us(0.5)) / 1000.0,
                        static_cast<double>(latencies.percentile_us(0.99)) / 1000.0, relays / span.wall_seconds,
                        100.0 * relays / std::max(1.0, moves * static_cast<double>(players - 1)),
                        moves * static_cast<double>(players - 1) / span.wall_seconds);
    if (span.server_seconds) {
      row.reference = format("%.0f ns server CPU per relay", *span.server_seconds * 1e9 / std::max(1.0, relays));
      row.server_cpu = format("**%.0f %%** of one core", 100.0 * *span.server_seconds / span.wall_seconds);
    } else {
      row.server_cpu = server_cpu_unknown;
    }
    row.generator_cpu = span.generator_text();
    rows.push_back(row);
  }
}

}  // namespace

void run_movement(Generator& generator, std::vector<Row>& rows) {
  std::vector<std::size_t> settings =
      generator.quick() ? std::vector<std::size_t>{100} : std::vector<std::size_t>{100, 250, 500, 750, 1000};
  // Sizes given in the options replace the list even with --quick.
  if (!generator.options().movement_players.empty()) settings = generator.options().movement_players;
  movement_rows(generator, settings, nullptr, rows);
  with_client_namespace(generator.options(), generator.pool(), "movement (veth)", rows,
                        [&](const ClientNamespace& clients) { movement_rows(generator, settings, &clients, rows); });
}

}  // namespace bench
