#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "base/config.hpp"

namespace network {

/// Keep-alive probes, once they start, come this many times per
/// keepalive_seconds (a third of it, at least one a second).
constexpr int keepalive_probes_per_idle = 3;
/// Unanswered probes after which the kernel ends a connection. It counts
/// them only while no dead-peer timeout is set; with one, the timeout decides.
constexpr int keepalive_probe_count = 3;

/// What the kernel is told so that it ends a player's connection whose peer
/// went without a word (its host or link gone, a NAT that forgot it): how
/// long what was sent may go unacknowledged (TCP_USER_TIMEOUT), and the
/// keep-alive probes that find such a peer while nothing is being sent
/// (SO_KEEPALIVE, TCP_KEEPIDLE, TCP_KEEPINTVL, TCP_KEEPCNT). With a timeout,
/// a connection with nothing to send ends once a probe has gone out and the
/// peer has been silent that long, and the count is not used. A peer that
/// keeps its receive window shut for that long, alive or not, is ended too.
/// Once the kernel has given up, the session's next read or write fails
/// with ETIMEDOUT.
struct DeadPeerOptions {
  /// 0: the kernel's own retransmission limits (15 minutes or more).
  unsigned int user_timeout_ms = 0;
  /// Without keep-alive the other fields are not set.
  bool keepalive = false;
  int keepalive_idle_seconds = 0;
  int keepalive_interval_seconds = 0;
  int keepalive_probe_count = 0;

  /// The options that `config`'s dead_peer_timeout_seconds and keepalive_seconds ask for.
  static DeadPeerOptions of(const base::Config& config);
};

/// Sets `options` on a connected socket; the first failure in `error`, as
/// set_option reports it, and the options after it are not tried.
void set_dead_peer_options(boost::asio::ip::tcp::socket& socket, const DeadPeerOptions& options,
                           boost::system::error_code& error);
/// The same on a listening socket: Linux copies them into every socket it accepts.
void set_dead_peer_options(boost::asio::ip::tcp::acceptor& acceptor, const DeadPeerOptions& options,
                           boost::system::error_code& error);

}  // namespace network
