#pragma once

#include <cstdint>

namespace network {

/// Why a session does not read its socket now.
enum class ReadStop : std::uint8_t {
  /// Held while its answer to a command is made off the loop, until what
  /// the peer sent meanwhile is handled (SessionHold).
  hold = 1 << 0,
  /// Paused for a handover to another image (Session::pause_reading).
  pause = 1 << 1,
  /// Parked in the handshake gate's line, the gate's budget spent (HandshakeGate).
  gate = 1 << 2,
};

/// The reasons why a session's reading is stopped, as one set. A read that
/// finds the set not empty stops, no read is armed after it, and the set
/// notes it; when the last reason goes, the one read is armed again. While
/// a reason stays nothing is read, whichever of the others goes. Loop thread only.
class ReadStops {
public:
  /// Adds `reason`; one there already stays once.
  void stop(ReadStop reason) { reasons_ |= bit(reason); }
  /// Asked by a read before it reads: true when no reason stops it; false
  /// otherwise, the read loop noted as stopped (stopped_reading).
  bool admit() {
    if (reasons_ == 0) return true;
    stopped_reading();
    return false;
  }
  /// The read loop stops here, for the reasons in the set: it is armed
  /// again when the last of them goes.
  void stopped_reading() { stopped_ = true; }
  /// Takes `reason` away. True, once, when that left no reason and the read
  /// loop had stopped: the caller arms it again.
  bool resume(ReadStop reason) {
    reasons_ &= static_cast<std::uint8_t>(~bit(reason));
    if (reasons_ != 0 || !stopped_) return false;
    stopped_ = false;
    return true;
  }
  /// True while `reason` is in the set.
  bool stopped_by(ReadStop reason) const { return (reasons_ & bit(reason)) != 0; }
  /// True while any reason is.
  bool any() const { return reasons_ != 0; }

private:
  static std::uint8_t bit(ReadStop reason) { return static_cast<std::uint8_t>(reason); }

  std::uint8_t reasons_ = 0;
  // A read found the set not empty, and nothing is armed to read since.
  bool stopped_ = false;
};

}  // namespace network
