#pragma once

#include <cstdint>
#include <string>

#include "base/log_budget.hpp"
#include "network/clock.hpp"

namespace network {

/// Lines a second, in all, that connections make the server write once each
/// (`Blocked IP Address`, `Refused Session`, `Gave way to a newcomer`, `Active connection`, `Banished
/// session`, `Connection timed out`, and `Banned session` for each connection a ban closes). A room that fills at once writes them all; a peer that connects
/// again and again, or many of them, or a link that drops a whole room, cannot make the log grow faster.
constexpr int connection_lines_per_second = 50;

/// The server-wide budget of the lines that every connection writes once:
/// at most connection_lines_per_second in one second of the steady clock, the
/// rest summed up as base::LogBudget does (the last line held back and
/// " (N more)"). On the loop thread only.
class ConnectionLog {
public:
  explicit ConnectionLog(MillisecondsClock clock = steady_milliseconds);

  /// log_info(message) within the budget.
  void info(const std::string& message);
  /// Writes the summary of the lines held back once their second is over.
  void tick();
  /// Writes the summary of the lines held back, if any.
  void flush();
  /// Test seam, before the loop runs.
  void set_clock(MillisecondsClock clock);

private:
  std::int64_t now_seconds() const;

  MillisecondsClock clock_;
  base::LogBudget budget_{connection_lines_per_second};
};

}  // namespace network
