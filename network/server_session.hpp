#pragma once

#include <cstdint>

#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "network/clock.hpp"
#include "network/dead_peer_options.hpp"
#include "network/session.hpp"

namespace network {

/// The kernel's send buffer for one session (Linux doubles it for its own
/// bookkeeping). With max_queued_write_bytes it bounds what a peer that
/// stops reading can cost.
constexpr int session_send_buffer_bytes = 256 * 1024;
constexpr int session_receive_buffer_bytes = 1024 * 1024;
/// Sets TCP_NODELAY, the buffer sizes above and the dead-peer options
/// (TCP_USER_TIMEOUT and keep-alive) on the listening socket, before it
/// listens. Linux copies them into every socket it accepts, so a new
/// connection costs no system call for them, and its receive buffer is known
/// when the window is first offered. Throws "set_option: ...".
void set_accepted_socket_options(boost::asio::ip::tcp::acceptor& acceptor, const DeadPeerOptions& dead_peer);

/// The server's kind of session, one per accepted TCP connection: it prepares
/// the accepted socket, records the peer's address and arms the first read.
class ServerSession : public Session {
public:
  explicit ServerSession(boost::asio::io_context& io_context, SessionServices services = {});

  /// Sets `online`, records the peer address as the socket reports it and
  /// arms the first read. Throws "remote_endpoint: ...". The socket options
  /// come from the listening socket (set_accepted_socket_options).
  void start() override;
  /// As start(), with the dotted peer address that the accept gave.
  void start(std::string peer_address);

  /// Ends the connection unless it has registered by then.
  boost::asio::steady_timer& login_grace_timer() { return login_grace_timer_; }

  /// When the server admitted it, on the server's steady clock (milliseconds):
  /// the start of "connected for" in the admin console. A plain value on the
  /// system's monotonic clock, so it keeps its meaning in a process that
  /// takes the session over.
  std::int64_t admitted_ms() const { return admitted_ms_; }
  void set_admitted_ms(std::int64_t now_ms) { admitted_ms_ = now_ms; }
  /// Whether a Login has come from it; one that sends none is the first to
  /// give way in a full room.
  bool login_sent() const { return login_sent_; }
  void note_login() { login_sent_ = true; }

private:
  /// The grace's wait is of no use any more: it is cancelled, so that its
  /// handler is not held for the rest of the grace by every session.
  void registered() override;

  // Armed at admission (Server::arm_login_grace).
  boost::asio::steady_timer login_grace_timer_;
  std::int64_t admitted_ms_ = 0;
  bool login_sent_ = false;
};

}  // namespace network
