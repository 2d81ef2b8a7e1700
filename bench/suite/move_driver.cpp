#include "bench/suite/move_driver.hpp"

#include <random>
#include <utility>

#include "bench/suite/worker_pool.hpp"

namespace bench {

MoveDriver::MoveDriver(WorkerPool& pool, const Room& room, double moves_per_second, unsigned seed, Step move,
                       Step every_tick)
    : pool_(pool),
      period_(std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(1.0 / moves_per_second))),
      move_(std::move(move)),
      every_tick_(std::move(every_tick)),
      threads_(pool.size()) {
  std::mt19937 random(seed);
  const auto now = SteadyClock::now();
  for (std::size_t i = 0; i < room.connections.size(); ++i) {
    const auto phase = SteadyClock::duration(random() % static_cast<std::uint64_t>(period_.count()));
    first_.push_back(now + phase);
    threads_[room.thread_of[i]].movers.push_back({i, room.connections[i], now + phase});
  }
}

void MoveDriver::start() {
  pool_.run_on_each([this](std::size_t thread) {
    threads_[thread].timer = std::make_unique<boost::asio::steady_timer>(pool_.context(thread));
    tick(thread);
  });
}

void MoveDriver::stop() {
  moving_ = false;
  pool_.run_on_each([this](std::size_t thread) { threads_[thread].timer->cancel(); });
}

void MoveDriver::release() {
  pool_.run_on_each([this](std::size_t thread) { threads_[thread].timer.reset(); });
}

void MoveDriver::tick(std::size_t thread) {
  ThreadMovers& mine = threads_[thread];
  const auto at = SteadyClock::now();
  for (Mover& mover : mine.movers) {
    if (mover.next <= at) {
      move_(thread, mover.player, *mover.connection, at);
      mover.next += period_;
      if (mover.next < at) mover.next = at + period_;
    }
    if (every_tick_) every_tick_(thread, mover.player, *mover.connection, at);
  }
  if (!moving_) return;
  mine.timer->expires_after(move_tick);
  mine.timer->async_wait([this, thread](const boost::system::error_code& error) {
    if (!error) tick(thread);
  });
}

}  // namespace bench
