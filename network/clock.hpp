#pragma once

#include <cstdint>
#include <functional>

namespace network {

/// Whole seconds of a monotonic clock. Sessions take their metering, their
/// handshake allowance and their log budget from one of these, so that a step
/// of the system's clock (an NTP step, a manual `date`) moves none of them and
/// tests can move time by hand. Wall time is only for what a person or a peer
/// reads: the log's stamps and the relayed messages' UTC time.
using SecondsClock = std::function<std::int64_t()>;
/// The steady clock's whole seconds since its (arbitrary) start.
std::int64_t steady_seconds();

/// Milliseconds of a monotonic clock. The server's rate limits and write
/// timing take their time from one of these, so that tests can stop it.
using MillisecondsClock = std::function<std::int64_t()>;
/// The steady clock's milliseconds since its (arbitrary) start.
std::int64_t steady_milliseconds();
/// A second of a MillisecondsClock, the period of the rates given per second.
constexpr std::int64_t milliseconds_per_second = 1000;

}  // namespace network
