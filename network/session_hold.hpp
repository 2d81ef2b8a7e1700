#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>

namespace network {

/// Datagrams of a held session kept until the hold ends; later ones are
/// dropped, as the datagram allowance would drop a burst.
constexpr std::size_t max_deferred_datagrams = 100;

/// One datagram of a held session's peer, as it arrived.
struct DeferredDatagram {
  std::string bytes;
  boost::asio::ip::udp::endpoint source;
  /// When it arrived, on the clock of the datagram allowance.
  std::int64_t arrived_ms = 0;
};

/// What a session keeps while it waits for its answer to a command to be
/// made off the loop (a Register's signature), and until the wait's end has
/// been caught up with. The rest of the read that brought the command waits
/// in the session's FrameReader and the frames queued meanwhile behind the
/// OutputQueue's mark; this holds the rest: whether the session is held,
/// whether its read loop stopped for it, and the datagrams that came.
/// Loop thread only.
class SessionHold {
public:
  /// True from begin() until end().
  bool held() const { return phase_ == Phase::held || phase_ == Phase::held_reading_stopped; }
  /// The session's answer is being made elsewhere.
  void begin();
  /// The answer is queued (or will never be): the session goes on.
  void end();
  /// While held: the read loop has stopped for the hold, nothing is armed to read.
  void stop_reading();
  /// Once the hold has ended: true (once) when the read loop stopped for it
  /// and the caller is to start it again.
  bool take_stopped_reading();

  /// Keeps one datagram for the hold's end; false (the datagram dropped)
  /// when max_deferred_datagrams wait already.
  bool defer(DeferredDatagram datagram);
  /// The datagrams kept, in the order they came; none are kept any more.
  std::vector<DeferredDatagram> take_deferred();
  /// True while datagrams wait for the hold's end to be caught up with.
  bool has_deferred() const { return !deferred_.empty(); }

private:
  //   free --begin--> held --stop_reading--> held_reading_stopped
  //   held --end--> free
  //   held_reading_stopped --end--> ended_reading_stopped --take_stopped_reading--> free
  //   ended_reading_stopped --begin--> held_reading_stopped (held again before reading restarted)
  enum class Phase { free, held, held_reading_stopped, ended_reading_stopped };

  Phase phase_ = Phase::free;
  std::vector<DeferredDatagram> deferred_;
};

}  // namespace network
