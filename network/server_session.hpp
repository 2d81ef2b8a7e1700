#pragma once

#include <cstdint>

#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "network/clock.hpp"
#include "network/server.hpp"
#include "network/session.hpp"
#include "network/token_bucket.hpp"

namespace network {

/// The kernel's send buffer for one session (Linux doubles it for its own
/// bookkeeping). With max_queued_write_bytes it bounds what a peer that
/// stops reading can cost.
constexpr int session_send_buffer_bytes = 256 * 1024;
constexpr int session_receive_buffer_bytes = 1024 * 1024;
/// TCP keepalive on accepted sockets: the first probe after this much
/// silence, then one every interval; a peer that answers none of `count`
/// probes has its connection ended by the kernel (about two minutes in all).
constexpr int keepalive_idle_seconds = 60;
constexpr int keepalive_interval_seconds = 10;
constexpr int keepalive_probe_count = 6;
/// Sets TCP_NODELAY, the buffer sizes above and TCP keepalive on the
/// listening socket, before it listens. Linux copies them into every socket
/// it accepts, so a new connection costs no system call for them, and its
/// receive buffer is known when the window is first offered. Throws
/// "set_option: ...".
void set_accepted_socket_options(boost::asio::ip::tcp::acceptor& acceptor);

/// Commands a session may send by datagram: generous for movement, and
/// counted apart from the TCP receive limits.
constexpr std::int64_t datagram_commands_per_second = 50;
constexpr std::int64_t datagram_command_burst = 100;

/// The server's kind of session, one per accepted TCP connection: it prepares
/// the accepted socket, records the peer's address and arms the first read.
class Server::ServerSession : public Session {
public:
  explicit ServerSession(boost::asio::io_context& io_context, SecondsClock clock = steady_seconds);

  /// Sets `online`, records the peer address as the socket reports it and
  /// arms the first read. Throws "remote_endpoint: ...". The socket options
  /// come from the listening socket (set_accepted_socket_options).
  void start() override;
  /// As start(), with the dotted peer address that the accept gave.
  void start(std::string peer_address);

  /// Ends the connection unless it has registered by then.
  boost::asio::steady_timer& login_grace_timer() { return login_grace_timer_; }
  /// Takes one datagram command's token at `now_ms`; false when the session
  /// has sent datagrams faster than datagram_commands_per_second.
  bool take_datagram_token(std::int64_t now_ms) { return datagram_bucket_.take(now_ms); }

private:
  boost::asio::steady_timer login_grace_timer_;
  // Starts full; a bucket refilled for long enough is full whatever its start.
  TokenBucket datagram_bucket_{datagram_command_burst, datagram_commands_per_second, milliseconds_per_second, 0};
};

}  // namespace network
