#include "client/udp.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

namespace ombrelin::client {

namespace {

/// Larger than anything the server sends in one datagram.
constexpr std::size_t max_datagram_bytes = 64 * 1024;
constexpr char status_query_byte = static_cast<char>(0xE0);

}  // namespace

// The io_context must be declared before the socket, which is built from it and has to be
// destroyed first.
struct UdpSocket::Impl {
  Impl() : socket(io_context) {}
  boost::asio::io_context io_context;
  boost::asio::ip::udp::socket socket;
};

UdpSocket::UdpSocket(std::uint16_t port, const std::string& address) : impl_(std::make_unique<Impl>()) {
  const boost::asio::ip::udp::endpoint local(boost::asio::ip::make_address(address), port);
  impl_->socket.open(local.protocol());
  impl_->socket.bind(local);
}

UdpSocket::~UdpSocket() {
  boost::system::error_code ignored;
  impl_->socket.close(ignored);
}

// Asks the system for the bound endpoint, so after binding to port 0 it gives the port actually
// assigned.
std::uint16_t UdpSocket::port() const { return impl_->socket.local_endpoint().port(); }

bool UdpSocket::send_to(const std::string& bytes, const std::string& host, std::uint16_t port) {
  boost::system::error_code ec;
  boost::asio::ip::udp::resolver resolver(impl_->io_context);
  // The first address of the socket's own family.
  const auto endpoints = resolver.resolve(impl_->socket.local_endpoint().protocol(), host, std::to_string(port), ec);
  if (ec || endpoints.empty()) return false;
  impl_->socket.send_to(boost::asio::buffer(bytes), *endpoints.begin(), 0, ec);
  return !ec;
}

std::optional<std::string> UdpSocket::receive(std::chrono::milliseconds timeout) {
  // A fixed deadline keeps interrupted waits from starting over: with a 500 ms timeout, a signal
  // after 200 ms leaves about 300 ms.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  pollfd descriptor{impl_->socket.native_handle(), POLLIN, 0};
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Clamped at 0 because poll() takes a negative timeout as waiting forever.
    const int ready = ::poll(&descriptor, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
    if (ready == 0) return std::nullopt;
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    std::string datagram(max_datagram_bytes, '\0');
    boost::asio::ip::udp::endpoint from;
    boost::system::error_code ec;
    const std::size_t got = impl_->socket.receive_from(boost::asio::buffer(&datagram[0], datagram.size()), from, 0, ec);
    if (ec) return std::nullopt;
    datagram.resize(got);
    return datagram;
  }
}

std::optional<std::string> query_status(const std::string& host, std::uint16_t port,
                                        std::chrono::milliseconds timeout) {
  // Asked from a socket of the family of the host's first address.
  boost::asio::io_context io_context;
  boost::asio::ip::udp::resolver resolver(io_context);
  boost::system::error_code ec;
  const auto endpoints = resolver.resolve(host, std::to_string(port), ec);
  if (ec || endpoints.empty()) return std::nullopt;
  UdpSocket socket(0, endpoints.begin()->endpoint().address().is_v6() ? "::" : "0.0.0.0");
  if (!socket.send_to(std::string(1, status_query_byte), host, port)) return std::nullopt;
  return socket.receive(timeout);
}

}  // namespace ombrelin::client
