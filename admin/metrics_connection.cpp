#include "admin/metrics_connection.hpp"

#include <utility>

#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

namespace admin {

namespace http = boost::beast::http;

namespace {

constexpr const char* exposition_content_type = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace

MetricsAnswer answer_metrics_request(const std::string& method, const std::string& target,
                                     const std::function<std::string()>& exposition) {
  const std::string path = target.substr(0, target.find('?'));
  if (path != "/metrics") return {404, "text/plain; charset=utf-8", "Not found: the metrics are at /metrics\n"};
  if (method != "GET") return {405, "text/plain; charset=utf-8", "Only GET is served\n"};
  return {200, exposition_content_type, exposition()};
}

MetricsConnection::MetricsConnection(boost::asio::ip::tcp::socket socket,
                                     const std::function<std::string()>& exposition,
                                     std::shared_ptr<std::size_t> open_count)
    : socket_(std::move(socket)),
      exposition_(exposition),
      open_count_(std::move(open_count)),
      deadline_(socket_.get_executor()) {
  ++*open_count_;
}

MetricsConnection::~MetricsConnection() { --*open_count_; }

void MetricsConnection::close() {
  boost::system::error_code ignored;
  deadline_.cancel();
  socket_.close(ignored);
}

void MetricsConnection::start() {
  auto self(shared_from_this());
  // A client that sends slowly or never reads its answer is cut off here.
  deadline_.expires_after(metrics_connection_time_limit);
  deadline_.async_wait([this, self](const boost::system::error_code& error) {
    if (!error) close();
  });
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(max_metrics_request_bytes));
  parser_->body_limit(0);
  http::async_read(socket_, buffer_, *parser_, [this, self](const boost::system::error_code& error, std::size_t) {
    // Closed meanwhile by the listener's end: the text's maker may be gone.
    if (error || !socket_.is_open()) {
      close();
      return;
    }
    answer();
  });
}

void MetricsConnection::answer() {
  const auto& request = parser_->get();
  const MetricsAnswer answer = answer_metrics_request(std::string(request.method_string()),
                                                      std::string(request.target()), exposition_);
  response_.version(request.version());
  response_.result(answer.status);
  response_.set(http::field::content_type, answer.content_type);
  if (answer.status == 405) response_.set(http::field::allow, "GET");
  response_.keep_alive(false);
  response_.body() = answer.body;
  response_.prepare_payload();
  auto self(shared_from_this());
  http::async_write(socket_, response_, [this, self](const boost::system::error_code&, std::size_t) {
    boost::system::error_code ignored;
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    close();
  });
}

}  // namespace admin
