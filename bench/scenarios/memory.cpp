// memory: idle joined sessions; the server's resident memory with them
// minus with none, per session.

#include <stdexcept>

#include "bench/scenarios/scenarios.hpp"
#include "bench/suite/cpu_span.hpp"
#include "bench/suite/process_probe.hpp"
#include "bench/suite/room.hpp"
#include "bench/suite/stamps.hpp"
#include "bench/suite/worker_pool.hpp"

namespace bench {

namespace {

std::string kib(double bytes) { return format("%.1f KiB", bytes / 1024.0); }

// Throws where server_rss_kib would return 0, because a zero sample would make the per-session
// figure meaningless.
ProcessSample sample_server(const ServerUnderTest& server) {
  const auto pid = server.pid();
  if (!pid) throw std::runtime_error("memory needs the server's process: --pid with --connect");
  const auto sample = sample_process(*pid);
  if (!sample) throw std::runtime_error("the server under test is gone");
  return *sample;
}

}  // namespace

void run_memory(Generator& generator, std::vector<Row>& rows) {
  WorkerPool& pool = generator.pool();
  const std::size_t sessions = generator.quick() ? 200 : 1000;
  const auto server = generator.server(static_cast<int>(sessions + 100));
  // Gives the server half a second to settle, so that start-up memory falls into the baseline.
  sleep_for_seconds(0.5);
  const ProcessSample before = sample_server(*server);
  Counters counters(pool.size());
  Room room(pool);
  // Marked before filling, so the span covers admission and joining as well as the idle wait.
  const CpuMark from = mark_cpu(server->pid(), pool);
  fill_room(generator, room, server->endpoint(), sessions, Goal::joined, filling_concurrency, 0, counters, nullptr);
  // Idle: nothing is sent; the sessions must stay.
  sleep_for_seconds(generator.quick() ? 0.5 : 3.0);
  const ProcessSample after = sample_server(*server);
  const CpuSpan span(from, mark_cpu(server->pid(), pool));
  // Sessions that ended would still be divided by and make each look cheaper than it was, so such
  // a run gives no row.
  if (counters.sum(&ThreadCounters::ended) > 0) {
    throw std::runtime_error("an idle session ended: " + counters.describe_ends(pool));
  }
  // Emptied only after the second sample and the check for ended sessions, both of which need the
  // sessions in place.
  room.empty();
  // Converted before subtracting, so a server that shrank gives a negative figure. Growth from 10
  // MiB to 30 MiB with 1000 sessions is 20480 KiB / 1000, shown as 20.5 KiB.
  const double per_session = (static_cast<double>(after.resident_bytes) - static_cast<double>(before.resident_bytes)) /
                             static_cast<double>(sessions);
  Row row;
  row.scenario = "memory";
  row.setting = format("%zu idle joined sessions", sessions);
  row.figure = format("**%s** resident per session", kib(per_session).c_str());
  row.reference = format("resident %s with none, %s with %zu", kib(static_cast<double>(before.resident_bytes)).c_str(),
                         kib(static_cast<double>(after.resident_bytes)).c_str(), sessions);
  row.server_cpu = format("%.2f s to admit and join them", span.server_or_zero());
  row.generator_cpu = span.generator_text();
  rows.push_back(row);
}

}  // namespace bench
