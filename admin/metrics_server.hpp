#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "admin/metrics_connection.hpp"
#include "admin/metrics_page.hpp"
#include "admin/open_connections.hpp"
#include "network/clock.hpp"

namespace admin {

/// Connections served at once at most. A connection beyond them takes the
/// slot of one whose request is not yet whole (one that has sent nothing
/// first, the oldest first); only when every slot is being answered is it
/// closed unanswered.
constexpr std::size_t max_metrics_connections = 16;

/// The listener's time rules: the defaults, or shorter ones in tests.
struct MetricsServerTimes {
  /// From the accept to the end of a request's head.
  std::chrono::milliseconds head_time_limit = metrics_head_time_limit;
  /// How long a built page answers scrapes.
  std::chrono::milliseconds page_interval = metrics_page_interval;
  /// The clock the page's age is read from.
  network::MillisecondsClock clock = network::steady_milliseconds;
};

/// The endpoint of a metrics address: "HOST:PORT" with a numeric IPv4
/// address or a bracketed IPv6 one ("127.0.0.1:9390", "[::1]:9390"), no
/// name lookup. Throws std::invalid_argument saying what is wrong.
boost::asio::ip::tcp::endpoint parse_metrics_address(const std::string& address);

/// The HTTP listener of the metrics: answers GET /metrics with what
/// `exposition` gives, on the network loop, as Prometheus scrapes it. The
/// text is built on the loop thread, which owns what it reads; it takes a
/// fraction of a millisecond, and a page built is reused for the scrapes of
/// the next page interval, so that scrapes however frequent cost the loop
/// little more than their reads and writes.
class MetricsServer {
public:
  /// Binds and listens at `address` (parse_metrics_address). Throws
  /// std::runtime_error naming the address and the cause.
  MetricsServer(boost::asio::io_context& io_context, const std::string& address,
                std::function<std::string()> exposition, MetricsServerTimes times = {});
  /// Serves on `inherited`, a listening socket an image before this one
  /// opened at `address` (taken, closed when this goes). Throws
  /// std::runtime_error when it is no listening TCP socket (then it is closed).
  MetricsServer(boost::asio::io_context& io_context, const std::string& address, int inherited,
                std::function<std::string()> exposition, MetricsServerTimes times = {});
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  /// Arms the first accept.
  void start();
  /// Where the listener is bound (the port chosen when the address named 0).
  boost::asio::ip::tcp::endpoint endpoint() const;
  /// The listening socket's descriptor, for the image that takes over.
  int native_handle() { return acceptor_.native_handle(); }
  /// Connections holding a slot now.
  std::size_t connection_count() const;

private:
  /// What both constructors share: everything but the listening socket.
  MetricsServer(boost::asio::io_context& io_context, std::function<std::string()> exposition, MetricsServerTimes times);
  void do_accept();
  void admit(boost::asio::ip::tcp::socket socket);

  MetricsServerTimes times_;
  MetricsPage page_;
  // What the connections answer GET /metrics with: the page's text.
  std::function<std::string()> page_text_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_timer_;
  OpenConnections<MetricsConnection> connections_;
};

}  // namespace admin
