#include "tests/support/net.hpp"

#include <stdexcept>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/filesystem.hpp>

namespace test_support {

namespace {

/// Ports tried before giving up: the kernel hands out a new one each time.
constexpr int free_port_attempts = 50;

}  // namespace

std::uint16_t free_port() {
  namespace ip = boost::asio::ip;
  boost::asio::io_context io;
  for (int attempt = 0; attempt < free_port_attempts; ++attempt) {
    ip::tcp::acceptor acceptor(io, ip::tcp::endpoint(ip::make_address_v4("127.0.0.1"), 0));
    const auto port = acceptor.local_endpoint().port();
    boost::system::error_code ec;
    ip::udp::socket udp(io);
    udp.open(ip::udp::v4(), ec);
    if (!ec) udp.bind(ip::udp::endpoint(ip::address_v4::any(), port), ec);
    if (!ec) return port;
  }
  throw std::runtime_error("no free port for TCP and UDP");
}

TempDir::TempDir() {
  auto p = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("ombrelin-%%%%-%%%%-%%%%");
  boost::filesystem::create_directories(p);
  path_ = p.string();
}

TempDir::~TempDir() {
  boost::system::error_code ec;
  boost::filesystem::remove_all(path_, ec);
}

}  // namespace test_support
