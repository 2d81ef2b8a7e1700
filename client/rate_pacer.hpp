#pragma once

#include <chrono>
#include <cstddef>

namespace ombrelin::client {

/// Keeps what a client sends within a server's receive limit. The server
/// meters the bytes of every frame it reads (terminator excluded) over a
/// window that began no later than the connection, measures in whole seconds
/// (less than one counts as one), drops commands above `receive_limit_1`
/// bytes per second (60 by default) and starts counting afresh after it has
/// handled a Login or a Register. A client that sends its 300-byte public key
/// right after connecting would be cut off; the pacer says how long to wait
/// so that the server's measure never passes the budget.
class RatePacer {
public:
  using Clock = std::chrono::steady_clock;

  /// `budget_bytes_per_second` 0 or less turns pacing off.
  explicit RatePacer(double budget_bytes_per_second = 0);

  /// Changes the budget and keeps the connection's start and what was counted,
  /// so pacing turned on after connecting still measures from the connection.
  void set_budget(double budget_bytes_per_second);
  /// The connection was made at `at`; nothing has been counted yet.
  void start(Clock::time_point at);
  /// How long to wait, from `now`, before a frame of `frame_bytes` may go.
  Clock::duration delay_for(std::size_t frame_bytes, Clock::time_point now) const;
  /// A frame of `frame_bytes` went out.
  void sent(std::size_t frame_bytes);
  /// The server counts afresh from here (after Login and Register).
  void restart_count() { counted_bytes_ = 0; }

  /// The rate the server sees at `now`, as far as this side can tell: the
  /// bytes counted since the last restart over the whole seconds since the
  /// connection, less than one counting as one. Counted whether or not
  /// pacing is on.
  double measured_rate(Clock::time_point now) const;

  bool enabled() const { return budget_ > 0; }

private:
  double budget_;
  Clock::time_point started_{};
  std::size_t counted_bytes_ = 0;
};

}  // namespace ombrelin::client
