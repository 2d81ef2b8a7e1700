#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace admin {

/// Bytes of a request's head the metrics read at most; a scrape's is a few hundred.
constexpr std::size_t max_metrics_request_bytes = 8 * 1024;
/// How long a connection may take from its accept to the end of its
/// request's head: a scraper sends it at once, so this cuts off whoever
/// trickles it or sends nothing.
constexpr std::chrono::milliseconds metrics_head_time_limit{2000};
/// How long one connection may take from its accept to the end of its answer.
constexpr std::chrono::seconds metrics_connection_time_limit{10};

/// The status, content type and body of an answer to one request.
struct MetricsAnswer {
  unsigned status = 200;
  std::string content_type;
  std::string body;
};

/// The answer to `method` and `target`: the exposition for GET /metrics
/// (a query string ignored), 405 for another method, 404 for another path.
MetricsAnswer answer_metrics_request(const std::string& method, const std::string& target,
                                     const std::function<std::string()>& exposition);

/// One HTTP connection to the metrics: one request read (bounded in size and
/// time), one answer written, then closed. On the loop thread.
class MetricsConnection : public std::enable_shared_from_this<MetricsConnection> {
public:
  /// `exposition` must outlive the connection's handlers while its socket is
  /// open; the head of the request must be in within `head_time_limit`.
  MetricsConnection(boost::asio::ip::tcp::socket socket, const std::function<std::string()>& exposition,
                    std::chrono::milliseconds head_time_limit = metrics_head_time_limit);
  MetricsConnection(const MetricsConnection&) = delete;
  MetricsConnection& operator=(const MetricsConnection&) = delete;

  /// Arms the read of the request and the connection's deadline.
  void start();
  /// Closes the socket; its pending operations end.
  void close();

  /// False once closed: its slot is free.
  bool open() const { return socket_.is_open(); }
  /// True while its request is not yet whole: the listener may close it
  /// to give its slot to a newcomer.
  bool awaiting_request() const { return open() && !answering_; }
  /// Whether any byte of the request has come.
  bool heard_from() const { return heard_from_; }

private:
  void do_read();
  void on_read(std::size_t bytes);
  void answer();

  boost::asio::ip::tcp::socket socket_;
  const std::function<std::string()>& exposition_;
  std::chrono::milliseconds head_time_limit_;
  boost::asio::steady_timer deadline_;
  std::chrono::steady_clock::time_point accepted_at_ = std::chrono::steady_clock::now();
  boost::beast::flat_buffer buffer_{max_metrics_request_bytes};
  std::optional<boost::beast::http::request_parser<boost::beast::http::empty_body>> parser_;
  boost::beast::http::response<boost::beast::http::string_body> response_;
  bool heard_from_ = false;
  bool answering_ = false;
};

}  // namespace admin
