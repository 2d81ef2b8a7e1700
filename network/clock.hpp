#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace network {

// Each clock is typed by its unit: one of milliseconds handed where seconds
// are wanted does not compile (a finer reading would be cut short), and
// neither does one that returns a bare number. A coarser clock handed where
// a finer one is wanted converts exactly.

/// Whole seconds of a monotonic clock. Sessions take their metering, their
/// handshake allowance and their log budget from one of these, so that a step
/// of the system's clock (an NTP step, a manual `date`) moves none of them and
/// tests can move time by hand. Wall time is only for what a person or a peer
/// reads: the log's stamps and the relayed messages' UTC time.
using SecondsClock = std::function<std::chrono::seconds()>;
/// The steady clock's whole seconds since its (arbitrary) start.
std::chrono::seconds steady_seconds();

/// Milliseconds of a monotonic clock. The server's rate limits and write
/// timing take their time from one of these, so that tests can stop it.
using MillisecondsClock = std::function<std::chrono::milliseconds()>;
/// The steady clock's milliseconds since its (arbitrary) start.
std::chrono::milliseconds steady_milliseconds();
/// A second of a MillisecondsClock, the period of the rates given per second.
constexpr std::int64_t milliseconds_per_second = 1000;

/// Microseconds of a monotonic clock: the budget of handshake work is
/// measured on one, so that tests can move it by hand.
using MicrosecondsClock = std::function<std::chrono::microseconds()>;
/// The steady clock's microseconds since its (arbitrary) start.
std::chrono::microseconds steady_microseconds();

}  // namespace network
