// scrape-load: a room of joined sessions scraped back to back, then at a
// fixed rate from several scrapers: the server's CPU per scrape, and its
// share of a core at that rate.

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "bench/scenarios/scenarios.hpp"
#include "bench/suite/cpu_span.hpp"
#include "bench/suite/monitoring_clients.hpp"
#include "bench/suite/room.hpp"
#include "bench/suite/stamps.hpp"
#include "bench/suite/worker_pool.hpp"
#include "tests/support/net.hpp"

namespace bench {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t default_sessions = 1000;
constexpr std::size_t quick_sessions = 200;
constexpr int default_back_to_back = 2000;
constexpr int quick_back_to_back = 300;
/// The rate at which the loop was found saturated by rebuilding the text for every scrape.
constexpr double default_rate_per_second = 1900;
constexpr int default_rate_seconds = 5;
constexpr int quick_rate_seconds = 1;
constexpr int rate_scrapers = 8;
constexpr auto scrape_timeout = 2000ms;

}  // namespace

void run_scrape_load(Generator& generator, std::vector<Row>& rows) {
  WorkerPool& pool = generator.pool();
  const bool quick = generator.quick();
  const std::size_t sessions =
      static_cast<std::size_t>(generator.options().clients.value_or(quick ? quick_sessions : default_sessions));
  const std::uint16_t metrics_port = test_support::free_port();
  const auto server =
      generator.configured_server(static_cast<int>(sessions + 100), ReceiveLimits::unreachable,
                                  "\"metrics_address\": \"127.0.0.1:" + std::to_string(metrics_port) + "\"");
  if (!wait_for([&] { return scrape_metrics(metrics_port, scrape_timeout); }, 10s)) {
    throw std::runtime_error("the metrics listener does not answer a scrape");
  }
  Counters counters(pool.size());
  Room room(pool);
  fill_room(generator, room, server->endpoint(), sessions, Goal::joined, filling_concurrency, 0, counters, nullptr);
  sleep_for_seconds(0.5);

  // Back to back from one scraper: the loop's cost of one scrape.
  const int back_to_back = quick ? quick_back_to_back : default_back_to_back;
  int answered = 0;
  CpuMark from = mark_cpu(server->pid(), pool);
  for (int i = 0; i < back_to_back; ++i) answered += scrape_metrics(metrics_port, scrape_timeout) ? 1 : 0;
  CpuSpan span(from, mark_cpu(server->pid(), pool));
  if (answered < back_to_back) throw std::runtime_error(format("%d of %d scrapes answered", answered, back_to_back));
  Row row;
  row.scenario = "scrape-load";
  row.setting = format("%zu joined sessions; %d scrapes back to back from one scraper", sessions, back_to_back);
  row.figure = format("**%.3f ms** of server CPU per scrape", span.server_or_zero() * 1000.0 / back_to_back);
  row.reference = format("%.0f scrapes/s", back_to_back / span.wall_seconds);
  row.server_cpu = span.server_text();
  row.generator_cpu = span.generator_text();
  rows.push_back(row);

  // A fixed rate from several scrapers, each paced on its own.
  const double rate = default_rate_per_second;
  const int seconds = static_cast<int>(generator.options().seconds.value_or(quick ? quick_rate_seconds : default_rate_seconds));
  std::atomic<long> scraped{0};
  std::atomic<long> tried{0};
  from = mark_cpu(server->pid(), pool);
  const auto start = SteadyClock::now();
  const auto end = start + std::chrono::seconds(seconds);
  std::vector<std::thread> scrapers;
  for (int s = 0; s < rate_scrapers; ++s) {
    scrapers.emplace_back([&, s] {
      const auto period = std::chrono::duration_cast<SteadyClock::duration>(
          std::chrono::duration<double>(rate_scrapers / rate));
      auto next = start + period * s / rate_scrapers;
      while (next < end) {
        std::this_thread::sleep_until(next);
        ++tried;
        if (scrape_metrics(metrics_port, scrape_timeout)) ++scraped;
        next += period;
      }
    });
  }
  for (auto& scraper : scrapers) scraper.join();
  span = CpuSpan(from, mark_cpu(server->pid(), pool));
  if (counters.sum(&ThreadCounters::ended) > 0) {
    throw std::runtime_error("a joined session ended: " + counters.describe_ends(pool));
  }
  room.empty();
  Row rated;
  rated.scenario = "scrape-load";
  rated.setting = format("%zu joined sessions; %.0f scrapes/s offered by %d scrapers for %d s", sessions, rate,
                         rate_scrapers, seconds);
  rated.figure = format("server at **%.0f %%** of a core", 100.0 * span.server_or_zero() / span.wall_seconds);
  rated.reference = format("%ld of %ld scrapes answered (%.0f/s)", scraped.load(), tried.load(),
                           static_cast<double>(scraped.load()) / span.wall_seconds);
  rated.server_cpu = span.server_text();
  rated.generator_cpu = span.generator_text();
  rows.push_back(rated);
}

}  // namespace bench
