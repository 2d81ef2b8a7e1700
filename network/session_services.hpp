#pragma once

#include <functional>
#include <memory>

#include "network/clock.hpp"
#include "network/command.hpp"

namespace base {
class Config;
}

namespace network {

class BroadcastLog;
class ConnectionLog;
class HandshakeGate;
class QueueTotal;
class WriteScheduler;
struct ServerStats;

/// The function every decoded command is handed to.
using Handler = std::function<void(Command)>;
using HandlerPtr = std::shared_ptr<Handler>;

/// What a session needs of the room it is in, given once when the session is
/// made. Each may be left empty (a session on its own, in a test or a tool),
/// and what a pointer here points at must outlive the session's use of the
/// loop: the server's own members.
struct SessionServices {
  /// Where every command of the peer and the disconnect notice go once the
  /// session serves its peer.
  HandlerPtr handler;
  /// Decides when queued frames are written (a busy session's output is
  /// gathered over a few milliseconds); none: at the end of each pass of the loop.
  WriteScheduler* write_scheduler = nullptr;
  /// While the session is in its handshake its reads draw on this gate's
  /// budget of loop time and wait in its line when the budget is spent;
  /// none: every read runs when the socket is ready.
  HandshakeGate* handshake_gate = nullptr;
  /// The receive limits every frame read is held to as soon as it is
  /// counted (the server's own copy, which reconfigure() updates in place);
  /// none: frames are not gated here.
  const base::Config* receive_limits = nullptr;
  /// Where the lines of a banishment and of a peer lost to the kernel's
  /// timeouts go (the server's budget of once-per-connection lines); none:
  /// the log itself.
  ConnectionLog* connection_log = nullptr;
  /// The server's counters, which the session's traffic and drops count
  /// into besides its own totals; none: its own totals only.
  ServerStats* stats = nullptr;
  /// The server's bound on all sessions' queues together
  /// (max_total_queued_write_bytes), which what is queued for the session counts into.
  std::shared_ptr<QueueTotal> queue_total;
  /// The room's broadcasts, which the session gets from follow_broadcasts() on.
  std::shared_ptr<BroadcastLog> broadcasts;
  /// Whole seconds for the metering windows, the line budget, the handshake
  /// allowance and the write queue's soft bound.
  SecondsClock clock = steady_seconds;
};

}  // namespace network
