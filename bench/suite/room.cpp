/*
 * Fills a room with game connections spread over worker threads, empties it again, and gathers
 * what those threads counted. Each thread writes to its own ThreadCounters through the callbacks
 * that fill_room installs. The filling thread watches the atomic sums to pace new connections,
 * while texts and histograms are read by tasks on the pool's threads.
 */
#include "bench/suite/room.hpp"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "bench/suite/generator.hpp"
#include "bench/suite/stamps.hpp"
#include "bench/suite/worker_pool.hpp"

namespace bench {

namespace {

/// How long the filling loop sleeps while the handshakes in flight are at their bound.
constexpr std::chrono::microseconds filling_poll{200};

}  // namespace

Counters::Counters(std::size_t threads) {
  for (std::size_t i = 0; i < threads; ++i) {
    // Held by pointer so the addresses given to callbacks stay valid as the vector grows.
    threads_.push_back(std::make_unique<ThreadCounters>());
    threads_.back()->thread = i;
  }
}

// The counters are loaded one after another, so while threads run the total is not a snapshot of
// one instant.
std::uint64_t Counters::sum(std::atomic<std::uint64_t> ThreadCounters::*field) const {
  std::uint64_t total = 0;
  for (const auto& counters : threads_) total += (counters.get()->*field).load();
  return total;
}

std::string Counters::describe_ends(WorkerPool& pool) {
  std::string what;
  std::mutex mutex;
  pool.run_on_each([&](std::size_t i) {
    std::lock_guard<std::mutex> lock(mutex);
    // If several threads have an end to report, the one that takes the lock last supplies the
    // text.
    if (i < threads_.size() && !threads_[i]->last_end.empty()) what = threads_[i]->last_end;
  });
  return what;
}

LatencyHistogram Counters::merged_latencies(WorkerPool& pool) {
  LatencyHistogram merged;
  std::mutex mutex;
  // Each histogram is read by the pool's task for its thread; the lock guards only the shared
  // result.
  pool.run_on_each([&](std::size_t i) {
    std::lock_guard<std::mutex> lock(mutex);
    if (i < threads_.size()) merged.merge(threads_[i]->latencies);
  });
  return merged;
}

void fill_room(Generator& generator, Room& room, const boost::asio::ip::tcp::endpoint& server, std::size_t count,
               Goal goal, std::size_t concurrency, std::size_t first_thread, Counters& counters,
               const CommandCallback& on_command, std::size_t read_bytes) {
  WorkerPool& pool = generator.pool();
  // With 6 threads and first_thread 2 the span is 4, threads 2 to 5. A first_thread past the end
  // still leaves the last thread.
  const std::size_t span = pool.size() - std::min(first_thread, pool.size() - 1);
  // The counters may hold connections from an earlier fill, so progress is measured from here.
  const std::uint64_t ready_before = counters.sum(&ThreadCounters::ready);
  std::size_t started = 0;
  const auto deadline = SteadyClock::now() + wait_limit;
  while (counters.sum(&ThreadCounters::ready) - ready_before < count) {
    // Compared with zero and not with a count taken on entry, so an end counted before this call
    // stops the fill too.
    if (counters.sum(&ThreadCounters::ended) > 0) {
      throw std::runtime_error("a connection failed while the room filled: " + counters.describe_ends(pool));
    }
    if (SteadyClock::now() >= deadline) throw std::runtime_error("the room did not fill in time");
    // With 50 started and 30 ready, 20 handshakes are in flight.
    const std::size_t in_flight = started - (counters.sum(&ThreadCounters::ready) - ready_before);
    if (started < count && in_flight < concurrency) {
      const std::size_t thread = pool.size() - span + started % span;
      ThreadCounters* mine = &counters.at(thread);
      GameConnection::Callbacks callbacks;
      callbacks.ready = [mine](GameConnection&) { ++mine->ready; };
      if (on_command) {
        callbacks.command = [mine, on_command](GameConnection& connection, std::uint8_t got, const std::string& body) {
          on_command(*mine, connection, got, body);
        };
      }
      callbacks.ended = [mine](GameConnection&, const std::string& what) {
        // The text is stored before the count rises, so the filler that sees the count finds a
        // reason.
        mine->last_end = what;
        ++mine->ended;
      };
      // Names go by the room's size, so a second fill continues the numbering.
      auto connection = std::make_shared<GameConnection>(pool.context(thread), generator.key(thread), goal,
                                                         "p" + std::to_string(room.connections.size()),
                                                         generator.udp_sink_port(), std::move(callbacks));
      if (read_bytes != default_read_bytes) connection->set_read_bytes(read_bytes);
      room.add(connection, thread);
      pool.post(thread, [connection, server] { connection->start(server); });
      ++started;
      // Goes on without sleeping, so connections start without pause until the bound is reached.
      continue;
    }
    std::this_thread::sleep_for(filling_poll);
  }
}

void Room::add(std::shared_ptr<GameConnection> connection, std::size_t thread) {
  connections.push_back(std::move(connection));
  thread_of.push_back(thread);
}

// Each connection is closed on the thread that runs it, since it is not the caller's to touch.
void Room::empty() {
  if (connections.empty()) return;
  for (std::size_t i = 0; i < connections.size(); ++i) {
    auto connection = connections[i];
    pool_.post(thread_of[i], [connection] { connection->close(); });
  }
  // The empty task lets the workers get through the closes posted above before the room drops its
  // references.
  pool_.run_on_each([](std::size_t) {});
  connections.clear();
  thread_of.clear();
}

}  // namespace bench
