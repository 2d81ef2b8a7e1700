#pragma once

#include "network/server.hpp"
#include "network/session.hpp"

namespace network {

/// The server's kind of session, one per accepted TCP connection: it prepares
/// the accepted socket, records the peer's address and arms the first read.
class Server::ServerSession : public Session {
public:
  explicit ServerSession(boost::asio::io_context& io_context, SecondsClock clock = system_seconds);

  /// Sets `online`, TCP_NODELAY and a 1 MiB receive buffer, records the peer
  /// address and arms the first read. Throws "set_option: ..." or "remote_endpoint: ...".
  void start() override;
};

}  // namespace network
