#include "network/connection_log.hpp"

#include <utility>

namespace network {

ConnectionLog::ConnectionLog(MillisecondsClock clock) : clock_(std::move(clock)) {}

void ConnectionLog::info(const std::string& message) { budget_.info(message, now_seconds()); }

void ConnectionLog::tick() { budget_.tick(now_seconds()); }

void ConnectionLog::flush() { budget_.flush(); }

void ConnectionLog::set_clock(MillisecondsClock clock) { clock_ = std::move(clock); }

std::int64_t ConnectionLog::now_seconds() const {
  // Whole seconds of the steady clock; a reading below 0 (a test's) still
  // falls in a second of its own.
  const std::int64_t ms = clock_().count();
  return ms >= 0 ? ms / milliseconds_per_second : -((-ms - 1) / milliseconds_per_second) - 1;
}

}  // namespace network
