#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "bench/suite/game_connection.hpp"
#include "bench/suite/latency_histogram.hpp"

namespace bench {

class Generator;
class WorkerPool;

/// Counters of one worker thread, written on that thread, read by the main one.
struct ThreadCounters {
  /// The worker thread these are of.
  std::size_t thread = 0;
  std::atomic<std::uint64_t> ready{0};
  std::atomic<std::uint64_t> ended{0};
  std::atomic<std::uint64_t> delivered{0};
  std::atomic<std::uint64_t> out_of_order{0};
  std::atomic<std::uint64_t> sent{0};
  /// Touched on the thread only.
  LatencyHistogram latencies;
  std::string last_end;
};

/// One ThreadCounters per worker thread and their sums.
class Counters {
public:
  explicit Counters(std::size_t threads);
  /// The counters of worker `thread`.
  ThreadCounters& at(std::size_t thread) { return *threads_[thread]; }
  /// One counter summed over the threads (each read once, not all at one instant).
  std::uint64_t sum(std::atomic<std::uint64_t> ThreadCounters::*field) const;
  std::size_t size() const { return threads_.size(); }
  /// The last `what` of a connection that ended, read on the threads.
  std::string describe_ends(WorkerPool& pool);
  /// Every thread's latencies merged, read on the threads.
  LatencyHistogram merged_latencies(WorkerPool& pool);

private:
  std::vector<std::unique_ptr<ThreadCounters>> threads_;
};

/// The connections of one scenario, each owned by the thread it runs on.
/// It closes them all when emptied or destroyed, also when a scenario
/// throws, so that no callback of theirs outlives the counters it writes:
/// declare it after them.
class Room {
public:
  explicit Room(WorkerPool& pool) : pool_(pool) {}
  ~Room() { empty(); }
  Room(const Room&) = delete;
  Room& operator=(const Room&) = delete;

  /// Keeps `connection`, which runs on worker `thread`.
  void add(std::shared_ptr<GameConnection> connection, std::size_t thread);
  /// Closes every connection on its thread and forgets them.
  void empty();

  std::vector<std::shared_ptr<GameConnection>> connections;
  std::vector<std::size_t> thread_of;

private:
  WorkerPool& pool_;
};

using CommandCallback = std::function<void(ThreadCounters&, GameConnection&, std::uint8_t, const std::string&)>;

/// Handshakes in flight while a scenario fills the room: the server signs
/// each login, so more only make the queue longer.
constexpr std::size_t filling_concurrency = 16;

/// Makes `count` connections that go as far as `goal`, at most
/// `concurrency` handshakes at a time, on threads [first_thread, pool size).
/// Each reads at most `read_bytes` at a time. Throws when one fails or the
/// whole takes too long.
void fill_room(Generator& generator, Room& room, const boost::asio::ip::tcp::endpoint& server, std::size_t count,
               Goal goal, std::size_t concurrency, std::size_t first_thread, Counters& counters,
               const CommandCallback& on_command, std::size_t read_bytes = default_read_bytes);

}  // namespace bench
