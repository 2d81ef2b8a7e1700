#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "crypto/cfb_stream.hpp"
#include "network/encoding.hpp"
#include "network/output_queue.hpp"
#include "network/session_values.hpp"

namespace network {

/// Everything of one admitted session that its peer could notice, as one
/// process image hands it to the next: the socket's descriptor number, the
/// session's plain values (SessionValues, carried whole), the session key with both streams where they stand, the
/// meters and allowances, the bytes of an unterminated inbound frame, the
/// output not yet taken by the socket, and where the connection stands in
/// its admission. Times are carried as ages and remaining durations, so
/// that they mean the same on the next image's steady clock.
struct SessionState {
  std::int32_t descriptor = -1;
  SessionValues values;
  std::string key;
  std::string iv;
  crypto::CfbStream::Position outgoing;
  crypto::CfbStream::Position inbound;
  /// The peer's key as DER, empty while it has sent none.
  std::string peer_key_der;
  std::int64_t received_bytes = 0;
  std::int64_t receive_window_age_seconds = 0;
  std::int64_t sent_bytes = 0;
  std::int64_t send_window_age_seconds = 0;
  std::int64_t handshake_level = 0;
  std::int64_t handshake_age_seconds = 0;
  std::int64_t datagram_level = 0;
  std::int64_t datagram_age_ms = 0;
  /// Bytes of an inbound frame whose terminator has not come.
  std::string unterminated;
  /// Framed bytes of a write in flight that the socket has not taken yet.
  std::string unwritten;
  /// Frames queued behind it, not framed yet, in order.
  std::vector<QueuedFrame> queued;
  /// The server's side: whether Login came, how long ago it was admitted,
  /// and what is left of its login grace (negative: none is armed).
  bool login_sent = false;
  std::int64_t admitted_age_ms = 0;
  std::int64_t login_grace_left_ms = -1;

  /// Every field, in order: what equality compares.
  auto fields() const {
    return std::tie(descriptor, values, key, iv, outgoing.last_block, outgoing.partial, outgoing.partial_size,
                    inbound.last_block, inbound.partial, inbound.partial_size, peer_key_der, received_bytes,
                    receive_window_age_seconds, sent_bytes, send_window_age_seconds, handshake_level,
                    handshake_age_seconds, datagram_level, datagram_age_ms, unterminated, unwritten, queued, login_sent,
                    admitted_age_ms, login_grace_left_ms);
  }
  friend bool operator==(const SessionState& a, const SessionState& b) { return a.fields() == b.fields(); }
  friend bool operator!=(const SessionState& a, const SessionState& b) { return !(a == b); }
};

/// What encode_session_state appends for `state`, at most: for a buffer
/// laid out once.
std::size_t encoded_session_state_bytes(const SessionState& state);
/// Appends one session's state to `out`.
void encode_session_state(std::string& out, const SessionState& state);
/// One session's state from the front of what `reader` has left; nothing
/// when the bytes are short or hold a value no session can have.
std::optional<SessionState> read_session_state(BodyReader& reader);

}  // namespace network
