#pragma once

#include <chrono>

namespace move {

/// How long each step of a hand-over may take; a step that takes longer ends
/// the move with the room where the ownership rule puts it. Set small in
/// tests.
struct HandoverTimeouts {
  /// The sender's TCP connect.
  std::chrono::milliseconds connect{5000};
  /// The TLS handshake, on either end.
  std::chrono::milliseconds handshake{5000};
  /// Each message other than the state, written or awaited: the hello, the
  /// answer, the take-back, the go.
  std::chrono::milliseconds message{5000};
  /// The state message, written or read whole.
  std::chrono::milliseconds state{60000};
  /// The sender's wait, after the state, for the standby to say it serves
  /// (or failed): the standby's restore.
  std::chrono::milliseconds confirmation{30000};
  /// The standby's wait, after it said it serves, for the go. Longer than
  /// the sender's message step, so that a go in flight is not given up on.
  std::chrono::milliseconds go{15000};
};

}  // namespace move
