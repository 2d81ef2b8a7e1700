#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace network {

/// Why a command of a peer was dropped before or while it was handled.
enum class DropReason : std::size_t {
  receive_limit,    ///< the session's receive rate was above receive_limit_1
  datagram_rate,    ///< beyond the session's allowance of commands by datagram
  plain_datagram,   ///< a plain datagram from a session that encrypts
  not_a_command,    ///< an encrypted datagram that decrypted to no client command
  handling_failed,  ///< the command handler refused or failed it (its error line says why)
};
constexpr std::size_t drop_reason_count = 5;

/// The name of a drop reason as the metrics label it ("receive_limit", ...).
const char* drop_reason_name(DropReason reason);

/// What the server has done since it started, as plain counters: each is
/// raised on the loop thread where the event happens, so counting costs one
/// increment and no lock; the metrics read them on the same thread. Totals
/// only grow.
struct ServerStats {
  /// Bytes read from and written to the sessions' TCP sockets.
  std::uint64_t tcp_received_bytes = 0;
  std::uint64_t tcp_sent_bytes = 0;
  /// Bytes of the datagrams received and sent on the UDP socket.
  std::uint64_t udp_received_bytes = 0;
  std::uint64_t udp_sent_bytes = 0;
  /// Connections accepted, before the blocking patterns and the capacity decide.
  std::uint64_t accepted_connections = 0;
  /// Connections closed at once because their address matched a blocking
  /// pattern or a ban.
  std::uint64_t blocked_connections = 0;
  /// Connections refused because the room was full.
  std::uint64_t refused_connections = 0;
  /// Connections closed to make room for a newcomer.
  std::uint64_t gave_way_connections = 0;
  /// Sessions cut off for a receive rate above receive_limit_2.
  std::uint64_t banishments = 0;
  /// Sessions closed from the admin console: by `kick`, by a `ban`.
  std::uint64_t kicked_sessions = 0;
  std::uint64_t banned_sessions = 0;
  /// Handshakes that ended with LoginAccepted queued, and those whose signature failed.
  std::uint64_t handshakes_completed = 0;
  std::uint64_t handshakes_failed = 0;
  /// Frames queued for other players by a broadcast or a send, by header
  /// (one per recipient).
  std::array<std::uint64_t, 256> relays_by_header{};
  /// Commands dropped, by DropReason.
  std::array<std::uint64_t, drop_reason_count> dropped_commands{};

  void count_drop(DropReason reason) { ++dropped_commands[static_cast<std::size_t>(reason)]; }
};

}  // namespace network
