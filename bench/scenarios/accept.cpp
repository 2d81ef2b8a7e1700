// accept: a crowd of clients connects at once; each measures from its own
// connect to the server's Admitted.

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>

#include "bench/scenarios/scenarios.hpp"
#include "bench/suite/cpu_span.hpp"
#include "bench/suite/room.hpp"
#include "bench/suite/stamps.hpp"
#include "bench/suite/worker_pool.hpp"

namespace bench {

namespace {

constexpr std::size_t accept_clients = 200;
/// The longest the threads wait for each other at the start line.
constexpr std::chrono::milliseconds start_line_limit{1000};
/// Between crowds, so that the server has seen every disconnect before the next comes.
constexpr double pause_between_rounds_seconds = 0.5;

}  // namespace

void run_accept(Generator& generator, std::vector<Row>& rows) {
  WorkerPool& pool = generator.pool();
  const int rounds = generator.quick() ? 1 : 5;
  const auto server = generator.server(static_cast<int>(accept_clients + 100));
  LatencyHistogram latencies;
  SteadyClock::duration widest_start_spread{};
  Counters counters(pool.size());
  const CpuMark from = mark_cpu(server->pid(), pool);
  for (int round = 0; round < rounds; ++round) {
    Room room(pool);
    const std::uint64_t ready_before = counters.sum(&ThreadCounters::ready);
    // Every connection is made first, then each thread starts its share in one go.
    std::vector<std::vector<std::shared_ptr<GameConnection>>> by_thread(pool.size());
    for (std::size_t i = 0; i < accept_clients; ++i) {
      const std::size_t thread = i % pool.size();
      ThreadCounters* mine = &counters.at(thread);
      GameConnection::Callbacks callbacks;
      callbacks.ready = [mine](GameConnection&) { ++mine->ready; };
      callbacks.ended = [mine](GameConnection&, const std::string& what) {
        mine->last_end = what;
        ++mine->ended;
      };
      auto connection = std::make_shared<GameConnection>(pool.context(thread), generator.key(thread), Goal::admitted,
                                                         "a", generator.udp_sink_port(), std::move(callbacks));
      by_thread[thread].push_back(connection);
      room.add(connection, thread);
    }
    const auto endpoint = server->endpoint();
    // Every thread waits at a start line until the last one has woken up to
    // its task: a thread that the shared machine woke a millisecond late
    // would otherwise spread the crowd. The wait is bounded, so a thread that
    // never comes holds nobody for long.
    auto at_start_line = std::make_shared<std::atomic<std::size_t>>(0);
    const std::size_t threads = pool.size();
    for (std::size_t thread = 0; thread < threads; ++thread) {
      auto mine = by_thread[thread];
      pool.post(thread, [mine, endpoint, at_start_line, threads] {
        ++*at_start_line;
        const auto deadline = SteadyClock::now() + start_line_limit;
        while (*at_start_line < threads && SteadyClock::now() < deadline) std::this_thread::yield();
        for (const auto& connection : mine) connection->start(endpoint);
      });
    }
    const bool all = wait_for([&] {
      return counters.sum(&ThreadCounters::ready) - ready_before >= accept_clients ||
             counters.sum(&ThreadCounters::ended) > 0;
    });
    if (!all || counters.sum(&ThreadCounters::ended) > 0) {
      throw std::runtime_error("not every client was admitted: " + counters.describe_ends(pool));
    }
    auto first_start = room.connections.front()->connect_started();
    auto last_start = first_start;
    for (const auto& connection : room.connections) {
      latencies.record(std::chrono::duration_cast<std::chrono::microseconds>(connection->admitted_at() -
                                                                             connection->connect_started())
                           .count());
      first_start = std::min(first_start, connection->connect_started());
      last_start = std::max(last_start, connection->connect_started());
    }
    // "At once" as the machine manages it: each loopback connect does its
    // handshake inside the call, so a crowd takes a while to issue. Each
    // latency counts from its own connect, so the spread only shows how far
    // the crowd is from arriving in one instant.
    widest_start_spread = std::max(widest_start_spread, last_start - first_start);
    room.empty();
    sleep_for_seconds(pause_between_rounds_seconds);
  }
  const CpuSpan span(from, mark_cpu(server->pid(), pool));
  Row row;
  row.scenario = "accept";
  row.setting = format("%zu clients connect at once, %d round%s", accept_clients, rounds, rounds == 1 ? "" : "s");
  row.figure = format(
      "connect to Admitted: p50 **%.2f ms**, p99 **%.2f ms** (max %.2f ms); connects issued within %.2f ms",
      static_cast<double>(latencies.percentile_us(0.5)) / 1000.0,
      static_cast<double>(latencies.percentile_us(0.99)) / 1000.0, static_cast<double>(latencies.max_us()) / 1000.0,
      std::chrono::duration<double, std::milli>(widest_start_spread).count());
  row.server_cpu = span.server_seconds ? format("%.2f s for %zu admissions", *span.server_seconds,
                                                accept_clients * static_cast<std::size_t>(rounds))
                                       : server_cpu_unknown;
  row.generator_cpu = span.generator_text();
  rows.push_back(row);
}

}  // namespace bench
