#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "crypto/cfb_batch.hpp"
#include "network/clock.hpp"

namespace network {

/// Each write to a socket costs about as much as encrypting a few thousand
/// bytes, however little it carries. So a session that wrote lately waits a
/// while before it writes again, and a player who receives a stream of
/// relays gets them in one write per interval instead of one per loop pass;
/// a session that has been quiet for the interval is written to at the end
/// of the pass. The interval grows with the number of sessions waiting, so
/// that together they cost about busy_writes_per_second writes a second,
/// within these bounds: a few players wait almost nothing, a full room at
/// most the longest interval.
constexpr std::chrono::milliseconds shortest_busy_write_interval{2};
constexpr std::chrono::milliseconds longest_busy_write_interval{30};
constexpr std::int64_t busy_writes_per_second = 16000;

/// Something with output to write when the scheduler says so.
class ScheduledWriter {
public:
  /// Writes everything queued so far; called once per schedule() on the loop thread.
  virtual void write_scheduled() = 0;
  /// Called for every writer of a pass or tick before any prepare_write():
  /// brings in what waits elsewhere to be queued (a room's broadcasts). It
  /// may queue output for any writer, and end sessions.
  virtual void gather_output() {}
  /// Called for every writer of a pass or tick before any write_scheduled():
  /// hands what it is about to write to `batch` for encryption, which runs
  /// for all of them together before the writes.
  virtual void prepare_write(crypto::CfbBatch& batch) { (void)batch; }
  /// Called some intervals after release_later(): frees output buffers when
  /// the writer has not written since, or asks for another look.
  virtual void release_if_idle() = 0;

protected:
  ~ScheduledWriter() = default;
};

/// Decides when each session's queued output is written: at the end of the
/// current pass of the loop for a session that has not written for the
/// interval, otherwise when the interval since its last write is over (a
/// timer of a millisecond runs while some session waits). Writers due at the
/// same time go out in the order scheduled. Loop thread only.
class WriteScheduler {
public:
  /// The interval between the bounds above, from the number of sessions waiting.
  explicit WriteScheduler(boost::asio::io_context& io_context, MillisecondsClock clock = steady_milliseconds);
  /// A fixed interval.
  WriteScheduler(boost::asio::io_context& io_context, MillisecondsClock clock, std::chrono::milliseconds interval);
  WriteScheduler(const WriteScheduler&) = delete;
  WriteScheduler& operator=(const WriteScheduler&) = delete;

  /// `writer` last wrote at `last_write_ms` of this scheduler's clock (see
  /// now()); its write_scheduled() is called once: at the end of this pass,
  /// or once the interval since that write is over. The scheduler keeps
  /// `writer` alive until then.
  void schedule(std::shared_ptr<ScheduledWriter> writer, std::int64_t last_write_ms);
  /// `writer` holds output buffers that it may need again at once: its
  /// release_if_idle() is called a few intervals later.
  void release_later(std::shared_ptr<ScheduledWriter> writer);
  /// The reading of the clock that schedule() compares against.
  std::int64_t now() const { return clock_().count(); }
  void set_clock(MillisecondsClock clock) { clock_ = std::move(clock); }
  /// Fixes the interval (tests: one that never passes); before anything is scheduled.
  void set_interval(std::chrono::milliseconds interval) {
    shortest_ = interval;
    longest_ = interval;
  }
  /// The interval a writer scheduled now is held to.
  std::int64_t interval_ms() const;

  /// A last-write time that is never recent: a writer that has not written yet.
  static constexpr std::int64_t never = INT64_MIN / 2;

private:
  struct Waiting {
    std::int64_t due_ms;  // on the timer's clock
    std::shared_ptr<ScheduledWriter> writer;
  };
  /// The writers waiting are kept by the millisecond they are due, modulo this.
  static constexpr std::size_t wheel_slots = 64;

  void write_due();
  void arm_tick();
  void tick();
  void write_all(std::vector<std::shared_ptr<ScheduledWriter>>& writers);

  boost::asio::io_context& io_context_;
  MillisecondsClock clock_;
  std::chrono::milliseconds shortest_;
  std::chrono::milliseconds longest_;
  boost::asio::steady_timer timer_;
  // Writers for the end of this pass.
  std::vector<std::shared_ptr<ScheduledWriter>> due_;
  // Writers waiting for their interval to end; how many; and the first
  // millisecond not yet looked at.
  std::array<std::vector<Waiting>, wheel_slots> wheel_;
  std::size_t waiting_count_ = 0;
  std::int64_t swept_to_ms_ = 0;
  std::vector<std::shared_ptr<ScheduledWriter>> ready_;
  // The encryption of the writes of one pass or tick, side by side.
  crypto::CfbBatch cipher_batch_;
  // Writers to ask, at release_due_ms_, whether they went idle.
  std::vector<std::shared_ptr<ScheduledWriter>> releasing_;
  std::int64_t release_due_ms_ = 0;
  bool due_posted_ = false;
  bool timer_armed_ = false;
};

}  // namespace network
