#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "network/broadcast_log.hpp"
#include "network/metering_window.hpp"
#include "network/output_queue.hpp"
#include "network/session_values.hpp"

namespace network {

/// Where a session's output stands. One write is in flight at most, and a
/// session is listed with its scheduler at most once for a write:
///   idle --the handler takes one of the peer's commands--> answering (what
///     is queued now answers it: nothing is listed until the handler returns)
///   answering --the handler returns--> answer_listed when it queued
///     something (written at the end of the loop's pass), else idle
///   idle --a frame is queued--> listed (written when the scheduler says)
///   listed --an answer is queued--> answer_listed
///   listed or answer_listed --the write runs--> idle when the socket took it
///     all, writing when an asynchronous write took over the rest
///   writing --the rest is written--> idle, and what was queued meanwhile is
///     written at once
///   any --a write failed, the queue overflowed, the session was dropped--> closed
/// A held session (SessionHold) lists nothing and writes nothing until its hold ends.
enum class WriteState { idle, answering, listed, answer_listed, writing, closed };

/// A session's output: the frames queued for its peer (OutputQueue), the
/// window that meters what is sent (MeteringWindow), and its cursor in the
/// room's broadcasts (BroadcastLog). Every accessor first takes what was
/// broadcast since the last take into the queue, each entry filtered,
/// metered and counted at its own time as a delivery at that time would have
/// been, so that what the session sends and reports is what it would be had
/// every broadcast been queued for it at once, and no caller has to remember
/// to take them. Loop thread only, but for queue_as_taken().
class SessionOutput final : private BroadcastLog::Reader {
public:
  /// What a take needs of the session besides its values and where its
  /// output stands: a broadcast queued as a send is (past the soft bound,
  /// with the bounds and the drop), and the write scheduled once a take has
  /// queued something.
  class Sender {
  public:
    /// Queues one payload metered at `now_seconds`; false when the session
    /// takes no more output or was dropped for the bound.
    virtual bool queue_broadcast(std::string_view payload, std::int64_t now_seconds) = 0;
    /// A take queued something: the write is to be arranged.
    virtual void broadcasts_queued() = 0;

  protected:
    Sender() = default;
    ~Sender() = default;
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
  };

  /// The output of the session that is `sender`, whose values and write
  /// state are `values` and `write_state` (read at each take), its send
  /// window started at `now_seconds`.
  SessionOutput(Sender& sender, const SessionValues& values, const WriteState& write_state, std::int64_t now_seconds);
  ~SessionOutput();
  SessionOutput(const SessionOutput&) = delete;
  SessionOutput& operator=(const SessionOutput&) = delete;

  /// From now on the session gets what is appended to `log`, nothing
  /// appended before; an idle session is told of the next append.
  void follow(std::shared_ptr<BroadcastLog> log);
  /// Stops following, counting what was broadcast to the session and never
  /// taken as delivered, its send window as it is: for a session going away.
  void leave();

  /// Takes the broadcasts appended since the last take; idle and caught up,
  /// asks to be told of the next one.
  void take_broadcasts() override {
    if (log_) take_from_log();
  }
  /// The queue, the broadcasts taken first.
  OutputQueue& queue() {
    take_broadcasts();
    return queue_;
  }
  /// The send window, the broadcasts taken first.
  MeteringWindow& send_window() {
    take_broadcasts();
    return send_window_;
  }
  /// The queue as the last take left it, for what reads it away from the
  /// loop (an export frames it on another thread once the loop has taken).
  const OutputQueue& queue_as_taken() const { return queue_; }

private:
  /// take_broadcasts with a log to take from.
  void take_from_log();
  /// The body of a take, with entries to take.
  void take_pending();
  /// True when `entry` is for the session now: not excluded, in its group,
  /// and, throttled, with the send rate at the entry's time below the limit.
  bool addressed_by(const BroadcastEntry& entry) const;

  Sender& sender_;
  const SessionValues& values_;
  const WriteState& write_state_;
  OutputQueue queue_;
  MeteringWindow send_window_;
  // The room's broadcasts the session reads (follow), or none; and whether
  // it is taking them now.
  std::shared_ptr<BroadcastLog> log_;
  bool taking_ = false;
};

}  // namespace network
