#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "network/token_bucket.hpp"

namespace network {

/// A session whose last write is younger than this waits for the next tick
/// of the scheduler before writing again. Each write to a socket costs about
/// as much as encrypting a few thousand bytes, however little it carries, so
/// a player who receives a stream of relays gets them in one write per tick
/// instead of one per loop pass; a player that has been quiet for this long
/// is written to at the end of the pass, as before.
constexpr std::chrono::milliseconds busy_write_interval{15};

/// Something with output to write when the scheduler says so.
class ScheduledWriter {
public:
  /// Writes everything queued so far; called once per schedule() on the loop thread.
  virtual void write_scheduled() = 0;
  /// Called at a tick after release_later(): frees output buffers when the
  /// writer has been idle since, or asks for another look.
  virtual void release_if_idle() = 0;

protected:
  ~ScheduledWriter() = default;
};

/// Decides when each session's queued output is written: at the end of the
/// current pass of the loop for a session that has not written for
/// `interval`, otherwise at the next tick, a timer that runs only while some
/// session waits. Every writer scheduled is written to within `interval`;
/// those of one pass, or of one tick, in the order scheduled. Loop thread only.
class WriteScheduler {
public:
  explicit WriteScheduler(boost::asio::io_context& io_context, MillisecondsClock clock = steady_milliseconds,
                          std::chrono::milliseconds interval = busy_write_interval);
  WriteScheduler(const WriteScheduler&) = delete;
  WriteScheduler& operator=(const WriteScheduler&) = delete;

  /// `writer` last wrote at `last_write_ms` of this scheduler's clock (see
  /// now()); its write_scheduled() is called once, at the end of this pass
  /// or at the next tick. The scheduler keeps `writer` alive until then.
  void schedule(std::shared_ptr<ScheduledWriter> writer, std::int64_t last_write_ms);
  /// `writer` holds a large output buffer that it may need again at once:
  /// its release_if_idle() is called at the next tick.
  void release_later(std::shared_ptr<ScheduledWriter> writer);
  /// The reading of the clock that schedule() compares against.
  std::int64_t now() const { return clock_(); }
  void set_clock(MillisecondsClock clock) { clock_ = std::move(clock); }
  /// Replaces the interval (tests: one that never passes); before anything is scheduled.
  void set_interval(std::chrono::milliseconds interval) { interval_ = interval; }

  /// A last-write time that is never recent: a writer that has not written yet.
  static constexpr std::int64_t never = INT64_MIN / 2;

private:
  void write_due();
  void arm_tick();
  void tick();
  void write_all(std::vector<std::shared_ptr<ScheduledWriter>>& writers);

  boost::asio::io_context& io_context_;
  MillisecondsClock clock_;
  std::chrono::milliseconds interval_;
  boost::asio::steady_timer timer_;
  // Writers for the end of this pass, and writers for the next tick.
  std::vector<std::shared_ptr<ScheduledWriter>> due_;
  std::vector<std::shared_ptr<ScheduledWriter>> waiting_;
  // Writers to ask at the next tick whether they went idle.
  std::vector<std::shared_ptr<ScheduledWriter>> releasing_;
  bool due_posted_ = false;
  bool timer_armed_ = false;
};

}  // namespace network
