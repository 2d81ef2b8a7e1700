#include "network/dead_peer_options.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>

#include <boost/asio/detail/socket_option.hpp>
#include <boost/asio/socket_base.hpp>

#include "network/clock.hpp"

namespace network {

namespace {

using user_timeout = boost::asio::detail::socket_option::integer<IPPROTO_TCP, TCP_USER_TIMEOUT>;
using keepalive_idle = boost::asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>;
using keepalive_interval = boost::asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>;
using keepalive_count = boost::asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPCNT>;

template <typename Socket>
void set_options(Socket& socket, const DeadPeerOptions& options, boost::system::error_code& error) {
  error.clear();
  socket.set_option(user_timeout(static_cast<int>(options.user_timeout_ms)), error);
  if (!error) socket.set_option(boost::asio::socket_base::keep_alive(options.keepalive), error);
  // The kernel takes no idle time, interval or count of 0, which keep-alive off would be.
  if (!options.keepalive) return;
  if (!error) socket.set_option(keepalive_idle(options.keepalive_idle_seconds), error);
  if (!error) socket.set_option(keepalive_interval(options.keepalive_interval_seconds), error);
  if (!error) socket.set_option(keepalive_count(options.keepalive_probe_count), error);
}

}  // namespace

DeadPeerOptions DeadPeerOptions::of(const base::Config& config) {
  DeadPeerOptions options;
  // The configuration keeps both within what the kernel takes.
  options.user_timeout_ms =
      static_cast<unsigned int>(std::max(config.dead_peer_timeout_seconds(), 0) * milliseconds_per_second);
  const int idle = config.keepalive_seconds();
  options.keepalive = idle > 0;
  if (options.keepalive) {
    options.keepalive_idle_seconds = idle;
    options.keepalive_interval_seconds = std::max(1, idle / keepalive_probes_per_idle);
    options.keepalive_probe_count = network::keepalive_probe_count;
  }
  return options;
}

void set_dead_peer_options(boost::asio::ip::tcp::socket& socket, const DeadPeerOptions& options,
                           boost::system::error_code& error) {
  set_options(socket, options, error);
}

void set_dead_peer_options(boost::asio::ip::tcp::acceptor& acceptor, const DeadPeerOptions& options,
                           boost::system::error_code& error) {
  set_options(acceptor, options, error);
}

}  // namespace network
