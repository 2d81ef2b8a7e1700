#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "network/clock.hpp"
#include "network/handshake_budget.hpp"
#include "network/parked_reader.hpp"

namespace network {

/// Keeps a crowd of connections in their handshake from taking the loop
/// away from the players already in the game: their reads (and what handling
/// the frames read costs) draw on a HandshakeBudget, and a read that finds
/// it spent is parked, its bytes left in the kernel's socket buffer. Parked
/// reads run again in the order they were parked, one per task of the loop
/// so that whatever else is ready runs in between, once the budget allows.
/// Loop thread only.
class HandshakeGate {
public:
  explicit HandshakeGate(boost::asio::io_context& io_context, MicrosecondsClock clock = steady_microseconds);
  HandshakeGate(const HandshakeGate&) = delete;
  HandshakeGate& operator=(const HandshakeGate&) = delete;

  void set_budget(HandshakeBudget budget) { budget_ = budget; }
  void set_clock(MicrosecondsClock clock) { clock_ = std::move(clock); }

  /// True when a handshake read may run now: nobody waits before it and the
  /// budget allows.
  bool admits() const { return parked_.empty() && budget_.allows(clock_().count()); }
  /// The gate's clock, for the start of a read to charge.
  std::int64_t now() const { return clock_().count(); }
  /// A player in the game is being read from now.
  void note_player() { budget_.note_player(clock_().count()); }
  /// Charges the work that began at `start_us` and ends now.
  void charge(std::int64_t start_us) { budget_.charge(start_us, clock_().count()); }
  /// Parks `reader`'s read behind those parked before it; its read_parked() runs it.
  void park(std::shared_ptr<ParkedReader> reader);
  /// Reads parked and not yet run.
  std::size_t parked() const { return parked_.size(); }

private:
  void arm();
  void resume_next();

  boost::asio::io_context& io_context_;
  MicrosecondsClock clock_;
  HandshakeBudget budget_;
  std::deque<std::shared_ptr<ParkedReader>> parked_;
  boost::asio::steady_timer timer_;
  bool armed_ = false;
};

}  // namespace network
