#include "tests/support/net.hpp"

#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/filesystem.hpp>

namespace test_support {

namespace {

/// Ports tried before giving up.
constexpr int free_port_attempts = 200;

/// The lowest port handed out; below it sit well-known services.
constexpr unsigned lowest_chosen_port = 10000;

/// The ports that the kernel gives to sockets bound to port 0 and to
/// outgoing connections, from /proc/sys/net/ipv4/ip_local_port_range.
std::pair<unsigned, unsigned> ephemeral_range() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned low = 0, high = 0;
  if (in >> low >> high && low <= high) return {low, high};
  return {32768, 60999};
}

/// A candidate port outside the ephemeral range. A port that the kernel hands
/// out for port 0 could, once released, be taken at once as the local port of
/// any client connect of a test running beside this one; a port outside the
/// range is only ever taken by someone who names it. Zero when there is no
/// such range wide enough to draw from.
unsigned draw_port() {
  static std::mutex mutex;
  static std::mt19937 engine{std::random_device{}()};
  const auto [low, high] = ephemeral_range();
  std::vector<std::pair<unsigned, unsigned>> ranges;
  if (low > lowest_chosen_port + 1000) ranges.emplace_back(lowest_chosen_port, low - 1);
  if (high + 1000 < 65535) ranges.emplace_back(high + 1, 65535);
  if (ranges.empty()) return 0;
  std::lock_guard<std::mutex> lock(mutex);
  const auto& range = ranges[std::uniform_int_distribution<std::size_t>(0, ranges.size() - 1)(engine)];
  return std::uniform_int_distribution<unsigned>(range.first, range.second)(engine);
}

}  // namespace

std::uint16_t free_port() {
  namespace ip = boost::asio::ip;
  boost::asio::io_context io;
  for (int attempt = 0; attempt < free_port_attempts; ++attempt) {
    boost::system::error_code ec;
    ip::tcp::acceptor acceptor(io);
    acceptor.open(ip::tcp::v4(), ec);
    if (!ec) acceptor.bind(ip::tcp::endpoint(ip::make_address_v4("127.0.0.1"), static_cast<std::uint16_t>(draw_port())), ec);
    if (ec) continue;
    const auto port = acceptor.local_endpoint().port();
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
