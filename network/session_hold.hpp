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
/// in the session's FrameReader, the frames queued meanwhile behind the
/// OutputQueue's mark, and the stop of its reading among its ReadStops; this
/// holds the rest: whether the session is held, and the datagrams that came.
/// Loop thread only.
class SessionHold {
public:
  /// True from begin() until end().
  bool held() const { return held_; }
  /// The session's answer is being made elsewhere.
  void begin() { held_ = true; }
  /// The answer is queued (or will never be): the session goes on.
  void end() { held_ = false; }

  /// Keeps one datagram for the hold's end; false (the datagram dropped)
  /// when max_deferred_datagrams wait already.
  bool defer(DeferredDatagram datagram);
  /// The datagrams kept, in the order they came; none are kept any more.
  std::vector<DeferredDatagram> take_deferred();
  /// True while datagrams wait for the hold's end to be caught up with.
  bool has_deferred() const { return !deferred_.empty(); }

private:
  bool held_ = false;
  std::vector<DeferredDatagram> deferred_;
};

}  // namespace network
