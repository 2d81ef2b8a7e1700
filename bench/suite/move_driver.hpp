#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "bench/suite/room.hpp"
#include "bench/suite/stamps.hpp"

namespace bench {

class WorkerPool;

/// How often each worker thread looks for players whose Move is due.
constexpr std::chrono::milliseconds move_tick{2};

/// Moves the players of a room at a fixed rate from one timer per worker
/// thread: each player's first Move comes at a random phase of the period,
/// and one that fell behind starts afresh rather than sending a burst.
class MoveDriver {
public:
  /// What is done for player `player` (its index in the room, `connection`
  /// its connection) on worker `thread` at `at`.
  using Step = std::function<void(std::size_t thread, std::size_t player, GameConnection& connection,
                                  SteadyClock::time_point at)>;

  /// Players of `room` move `moves_per_second` times a second, phases drawn
  /// from `seed`; `move` sends one Move. `every_tick`, when given, runs for
  /// every player on each tick after its Move, if one was due.
  MoveDriver(WorkerPool& pool, const Room& room, double moves_per_second, unsigned seed, Step move,
             Step every_tick = {});
  MoveDriver(const MoveDriver&) = delete;
  MoveDriver& operator=(const MoveDriver&) = delete;

  /// When player `player` first moves.
  SteadyClock::time_point first_move(std::size_t player) const { return first_[player]; }
  /// Makes each thread's timer on its thread and starts ticking.
  void start();
  /// Stops ticking: no Move is sent after it returns.
  void stop();
  /// Destroys the timers on their threads; call once the room is emptied.
  void release();

private:
  struct Mover {
    std::size_t player;
    std::shared_ptr<GameConnection> connection;
    SteadyClock::time_point next;
  };
  struct ThreadMovers {
    std::vector<Mover> movers;
    std::unique_ptr<boost::asio::steady_timer> timer;
  };

  void tick(std::size_t thread);

  WorkerPool& pool_;
  SteadyClock::duration period_;
  Step move_;
  Step every_tick_;
  std::vector<SteadyClock::time_point> first_;
  std::vector<ThreadMovers> threads_;
  std::atomic<bool> moving_{true};
};

}  // namespace bench
