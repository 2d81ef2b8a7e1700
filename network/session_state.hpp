#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/cfb_stream.hpp"
#include "network/encoding.hpp"
#include "network/output_queue.hpp"

namespace network {

/// Everything of one admitted session that its peer could notice, as one
/// process image hands it to the next: the socket's descriptor number, the
/// player's fields, the session key with both streams where they stand, the
/// meters and allowances, the bytes of an unterminated inbound frame, the
/// output not yet taken by the socket, and where the connection stands in
/// its admission. Times are carried as ages and remaining durations, so
/// that they mean the same on the next image's steady clock.
struct SessionState {
  std::int32_t descriptor = -1;
  std::int32_t id = 0;
  std::string address;
  std::uint16_t udp_port = 0;
  std::uint8_t group = 0;
  std::int32_t send_limit = 0;
  bool encrypt_outgoing = false;
  bool inbound_encrypted = false;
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
  std::int32_t accounts_created = 0;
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
