#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "client/messages.hpp"

namespace bench {

using SteadyClock = std::chrono::steady_clock;

/// Longest any one wait of a scenario may take before it counts as failed.
constexpr std::chrono::milliseconds wait_limit{120000};

/// Microseconds from the generator's start to `at`: the send times that
/// Moves and chat texts carry, so that their receivers measure the latency.
std::int64_t micros_since_epoch(SteadyClock::time_point at);

/// A Move whose first three fields carry `sent_us` (48 bits, high part first).
ombrelin::client::MoveRecord stamped_move(std::int64_t sent_us);

/// The send time a stamped_move carries.
std::int64_t stamped_move_us(const ombrelin::client::MoveRecord& record);

/// Sleeps `seconds` of wall time.
void sleep_for_seconds(double seconds);

/// Waits, polling every few milliseconds, until `done` holds or `limit` passes.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = wait_limit);

}  // namespace bench
