#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "crypto/cfb_stream.hpp"
#include "network/output_queue.hpp"

namespace network {

/// Everything of one admitted session that its peer could notice, as one
/// process image hands it to the next: the socket's descriptor number, the
/// player's fields, the session key with both streams where they stand, the
/// meters and allowances, the bytes of an unterminated inbound frame, the
/// output not yet taken by the socket, and where the connection stands in
/// its admission. Times are carried as ages and remaining durations, so
/// that they mean the same on the next image's steady clock. Its bytes in
/// the state are upgrade/session_record's.
struct SessionState {
  std::int32_t descriptor = -1;
  std::int32_t id = 0;
  std::string address;
  std::uint16_t udp_port = 0;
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
  /// Bytes received from and sent to the peer since it connected, as the
  /// console shows them.
  std::uint64_t total_received_bytes = 0;
  std::uint64_t total_sent_bytes = 0;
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

}  // namespace network
