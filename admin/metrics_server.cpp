#include "admin/metrics_server.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>

#include <boost/asio/error.hpp>

namespace admin {

namespace {

constexpr auto accept_retry_delay = std::chrono::milliseconds(100);

}  // namespace

boost::asio::ip::tcp::endpoint parse_metrics_address(const std::string& address) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0) throw std::invalid_argument("expected HOST:PORT");
  std::string host = address.substr(0, colon);
  const std::string port_text = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    throw std::invalid_argument("an IPv6 address goes in brackets: [ADDRESS]:PORT");
  }
  if (port_text.empty() || port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(port_text) > 65535) {
    throw std::invalid_argument("the port is not a number from 0 to 65535");
  }
  boost::system::error_code error;
  const auto ip = boost::asio::ip::make_address(host, error);
  if (error) throw std::invalid_argument("not a numeric IP address: " + host);
  return {ip, static_cast<unsigned short>(std::stoul(port_text))};
}

MetricsServer::MetricsServer(boost::asio::io_context& io_context, const std::string& address,
                             std::function<std::string()> exposition)
    : exposition_(std::move(exposition)), acceptor_(io_context), retry_timer_(io_context) {
  const auto fail = [&address](const std::string& cause) {
    throw std::runtime_error("metrics_address " + address + ": " + cause);
  };
  boost::asio::ip::tcp::endpoint endpoint;
  try {
    endpoint = parse_metrics_address(address);
  } catch (const std::invalid_argument& error) {
    fail(error.what());
  }
  boost::system::error_code error;
  acceptor_.open(endpoint.protocol(), error);
  if (error) fail("open: " + error.message());
  acceptor_.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true), error);
  if (error) fail("set_option: " + error.message());
  acceptor_.bind(endpoint, error);
  if (error) fail("bind: " + error.message());
  acceptor_.listen(boost::asio::socket_base::max_listen_connections, error);
  if (error) fail("listen: " + error.message());
}

MetricsServer::~MetricsServer() {
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  retry_timer_.cancel();
  for (const auto& weak : connections_) {
    if (const auto connection = weak.lock()) connection->close();
  }
}

void MetricsServer::start() { do_accept(); }

boost::asio::ip::tcp::endpoint MetricsServer::endpoint() const {
  boost::system::error_code ignored;
  return acceptor_.local_endpoint(ignored);
}

void MetricsServer::do_accept() {
  acceptor_.async_accept([this](const boost::system::error_code& error, boost::asio::ip::tcp::socket socket) {
    if (error == boost::asio::error::operation_aborted) return;
    if (error) {
      // Out of descriptors, typically: at once it would fail again.
      retry_timer_.expires_after(accept_retry_delay);
      retry_timer_.async_wait([this](const boost::system::error_code& timer_error) {
        if (!timer_error) do_accept();
      });
      return;
    }
    connections_.erase(std::remove_if(connections_.begin(), connections_.end(),
                                      [](const auto& weak) { return weak.expired(); }),
                       connections_.end());
    if (*open_count_ < max_metrics_connections) {
      auto connection = std::make_shared<MetricsConnection>(std::move(socket), exposition_, open_count_);
      connections_.push_back(connection);
      connection->start();
    }
    do_accept();
  });
}

}  // namespace admin
