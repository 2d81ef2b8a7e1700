#include "admin/metrics_connection.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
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
                                     std::chrono::milliseconds head_time_limit)
    : socket_(std::move(socket)),
      exposition_(exposition),
      head_time_limit_(head_time_limit),
      deadline_(socket_.get_executor()) {}

void MetricsConnection::close() {
  boost::system::error_code ignored;
  deadline_.cancel();
  socket_.close(ignored);
}

void MetricsConnection::start() {
  auto self(shared_from_this());
  // A client that sends its head slowly or not at all is cut off here.
  deadline_.expires_after(head_time_limit_);
  deadline_.async_wait([this, self](const boost::system::error_code& error) {
    if (!error) close();
  });
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(max_metrics_request_bytes));
  parser_->body_limit(0);
  do_read();
}

void MetricsConnection::do_read() {
  const std::size_t room = buffer_.max_size() - buffer_.size();
  if (room == 0) {
    close();
    return;
  }
  auto self(shared_from_this());
  socket_.async_read_some(buffer_.prepare(room), [this, self](const boost::system::error_code& error, std::size_t bytes) {
    // Closed meanwhile by the listener (its end, or a newcomer that took the
    // slot): the text's maker may be gone.
    if (error || !socket_.is_open()) {
      close();
      return;
    }
    on_read(bytes);
  });
}

// Read by hand rather than with http::async_read, so that the listener sees
// whether a connection has sent anything yet.
void MetricsConnection::on_read(std::size_t bytes) {
  buffer_.commit(bytes);
  if (bytes > 0) heard_from_ = true;
  for (;;) {
    boost::beast::error_code error;
    const std::size_t used = parser_->put(buffer_.data(), error);
    buffer_.consume(used);
    if (error && error != http::error::need_more) {
      close();
      return;
    }
    if (parser_->is_done()) break;
    if (error || used == 0) {
      do_read();
      return;
    }
  }
  answering_ = true;
  // The head is in: what is left of the connection's time is for the answer.
  auto self(shared_from_this());
  deadline_.expires_at(accepted_at_ + metrics_connection_time_limit);
  deadline_.async_wait([this, self](const boost::system::error_code& error) {
    if (!error) close();
  });
  answer();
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
