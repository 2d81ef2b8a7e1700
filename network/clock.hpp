#pragma once

#include <cstdint>
#include <functional>

namespace network {

/// Whole seconds since the epoch. Sessions take their metering and their
/// handshake allowance from one of these, so that tests can move time by hand.
using SecondsClock = std::function<std::int64_t()>;
/// The system clock's seconds since the epoch.
std::int64_t system_seconds();

/// Milliseconds of a monotonic clock. The server's rate limits and write
/// timing take their time from one of these, so that tests can stop it.
using MillisecondsClock = std::function<std::int64_t()>;
/// The steady clock's milliseconds since its (arbitrary) start.
std::int64_t steady_milliseconds();
/// A second of a MillisecondsClock, the period of the rates given per second.
constexpr std::int64_t milliseconds_per_second = 1000;

}  // namespace network
