#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "admin/metrics_connection.hpp"

namespace admin {

/// Scrapes served at once at most; a connection beyond them is closed unanswered.
constexpr std::size_t max_metrics_connections = 16;

/// The endpoint of a metrics address: "HOST:PORT" with a numeric IPv4
/// address or a bracketed IPv6 one ("127.0.0.1:9390", "[::1]:9390"), no
/// name lookup. Throws std::invalid_argument saying what is wrong.
boost::asio::ip::tcp::endpoint parse_metrics_address(const std::string& address);

/// The HTTP listener of the metrics: answers GET /metrics with what
/// `exposition` gives, on the network loop, as Prometheus scrapes it. Each
/// scrape's text is built on the loop thread, which owns what it reads; it
/// takes a fraction of a millisecond, far less than a scrape interval.
class MetricsServer {
public:
  /// Binds and listens at `address` (parse_metrics_address). Throws
  /// std::runtime_error naming the address and the cause.
  MetricsServer(boost::asio::io_context& io_context, const std::string& address,
                std::function<std::string()> exposition);
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  /// Arms the first accept.
  void start();
  /// Where the listener is bound (the port chosen when the address named 0).
  boost::asio::ip::tcp::endpoint endpoint() const;

private:
  void do_accept();

  std::function<std::string()> exposition_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_timer_;
  std::shared_ptr<std::size_t> open_count_ = std::make_shared<std::size_t>(0);
  std::vector<std::weak_ptr<MetricsConnection>> connections_;
};

}  // namespace admin
