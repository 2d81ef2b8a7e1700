#include "admin/metrics_server.hpp"

#include <sys/socket.h>
#include <unistd.h>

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

MetricsServer::MetricsServer(boost::asio::io_context& io_context, std::function<std::string()> exposition,
                             MetricsServerTimes times)
    : times_(std::move(times)),
      page_(std::move(exposition), times_.page_interval, times_.clock),
      page_text_([this] { return page_.text(); }),
      acceptor_(io_context),
      retry_timer_(io_context) {}

MetricsServer::MetricsServer(boost::asio::io_context& io_context, const std::string& address,
                             std::function<std::string()> exposition, MetricsServerTimes times)
    : MetricsServer(io_context, std::move(exposition), std::move(times)) {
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

MetricsServer::MetricsServer(boost::asio::io_context& io_context, const std::string& address, int inherited,
                             std::function<std::string()> exposition, MetricsServerTimes times)
    : MetricsServer(io_context, std::move(exposition), std::move(times)) {
  sockaddr_storage bound{};
  socklen_t size = sizeof bound;
  int listens = 0;
  socklen_t listens_size = sizeof listens;
  if (::getsockname(inherited, reinterpret_cast<sockaddr*>(&bound), &size) != 0 ||
      (bound.ss_family != AF_INET && bound.ss_family != AF_INET6) ||
      ::getsockopt(inherited, SOL_SOCKET, SO_ACCEPTCONN, &listens, &listens_size) != 0 || listens == 0) {
    ::close(inherited);
    throw std::runtime_error("metrics_address " + address + ": the inherited socket does not listen");
  }
  boost::system::error_code error;
  acceptor_.assign(bound.ss_family == AF_INET ? boost::asio::ip::tcp::v4() : boost::asio::ip::tcp::v6(), inherited,
                   error);
  if (error) {
    ::close(inherited);
    throw std::runtime_error("metrics_address " + address + ": assign: " + error.message());
  }
}

MetricsServer::~MetricsServer() {
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  retry_timer_.cancel();
  connections_.close_all();
}

void MetricsServer::start() { do_accept(); }

boost::asio::ip::tcp::endpoint MetricsServer::endpoint() const {
  boost::system::error_code ignored;
  return acceptor_.local_endpoint(ignored);
}

std::size_t MetricsServer::connection_count() const { return connections_.count(); }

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
    admit(std::move(socket));
    do_accept();
  });
}

void MetricsServer::admit(boost::asio::ip::tcp::socket socket) {
  const auto open = connections_.open();
  if (open.size() >= max_metrics_connections) {
    // Full: whoever has not finished its request within the time a scraper
    // takes gives way, so that no number of idle or trickling connections
    // keeps a scrape out. One that has sent nothing goes first, then the
    // oldest: a scraper's head comes in one piece right after its connect.
    std::shared_ptr<MetricsConnection> victim;
    for (const auto& connection : open) {
      if (!connection->awaiting_request()) continue;
      if (!victim || (victim->heard_from() && !connection->heard_from())) victim = connection;
      if (!victim->heard_from()) break;
    }
    // Every slot is being answered: those end within the time limit.
    if (!victim) return;
    victim->close();
  }
  auto connection = std::make_shared<MetricsConnection>(std::move(socket), page_text_, times_.head_time_limit);
  connections_.add(connection);
  connection->start();
}

}  // namespace admin
