#pragma once

#include <cstdint>
#include <string>
#include <tuple>

namespace network {

/// The broadcast group of every session: a broadcast to a group reaches the
/// sessions of that group, and all sessions are in this one.
constexpr std::uint8_t session_broadcast_group = 0;
/// A broadcast marked throttled skips a session while it sends faster than
/// this (bytes/s).
constexpr std::int32_t session_send_limit = 999999;

/// The plain values of a session: what it is to the game and what it has
/// counted, none of it tied to this process. A session keeps them as one
/// member, and an upgrade hands them to the next image as one, so that a
/// value added here goes over with the others.
struct SessionValues {
  /// The user this session plays, 0 before Register.
  std::int32_t id = 0;
  /// The peer's dotted address, and the UDP port it announced in Login: its
  /// datagrams come from there.
  std::string address;
  std::uint16_t udp_port = 0;
  /// Frames queued from now on go out encrypted (set once Hello is answered).
  bool encrypt_outgoing = false;
  /// The peer has used its inbound stream: an encrypted frame came over the
  /// connection, or an encrypted datagram decrypted to a frame.
  bool inbound_encrypted = false;
  /// Accounts made by Register on this connection (max_accounts_per_session).
  std::int32_t accounts_created = 0;
  /// What went through the socket since the session began, as the admin
  /// console shows it.
  std::uint64_t total_received_bytes = 0;
  std::uint64_t total_sent_bytes = 0;

  /// Every value, in order: what equality compares.
  auto fields() const {
    return std::tie(id, address, udp_port, encrypt_outgoing, inbound_encrypted, accounts_created, total_received_bytes,
                    total_sent_bytes);
  }
  friend bool operator==(const SessionValues& a, const SessionValues& b) { return a.fields() == b.fields(); }
  friend bool operator!=(const SessionValues& a, const SessionValues& b) { return !(a == b); }
};

}  // namespace network
