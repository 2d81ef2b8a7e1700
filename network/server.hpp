#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "app/config.hpp"
#include "network/command.hpp"
#include "network/session.hpp"

namespace network {

/// The network side of the process: the TCP acceptor and the UDP socket on the
/// configured port, the registry of admitted sessions, the two gates, and the
/// send operations the command handler uses. One thread, the caller of run(),
/// runs all of it; only stop() may be called from another thread.
class Server {
public:
  class ServerSession;

  /// Copies the configuration, opens and binds the TCP acceptor and the UDP
  /// socket on 0.0.0.0:port. Throws "open: ...", "set_option: ...", "bind: ...", "listen: ...".
  explicit Server(const app::Config& config, SecondsClock clock = system_seconds);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Runs the network loop on the calling thread until stop().
  void run(HandlerPtr handler);
  /// Stops the loop; safe from any thread, before or after run(). Logs "stop server".
  void stop();

  void broadcast(const Command& command, std::int32_t group, bool throttled);
  void broadcast_except(const Command& command, std::int32_t excluded_id, std::int32_t group, bool throttled);
  void send_to(const Command& command, std::int32_t id);
  int count_active() const;

  /// The JSON status text answered to a StatusQuery.
  std::string status_text() const;
  /// Queues one datagram from the server's UDP socket.
  void send_datagram(const std::string& bytes, const boost::asio::ip::udp::endpoint& to);
  /// Sends the test packet five times to address:port.
  void send_udp_test(const std::string& address, std::uint16_t port);

  boost::asio::io_context& io_context() { return io_context_; }
  const app::Config& config() const { return config_; }

private:
  app::Config config_;
  boost::asio::io_context io_context_;
  // Implementation-defined members follow.
};

}  // namespace network
