// The server's UDP side: the status text and its answers, datagrams taken
// from the socket and handed to the session they come from, the test packet.

#include "network/server.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "base/logger.hpp"
#include "base/json_escape.hpp"
#include "network/address_key.hpp"
#include "network/server_session.hpp"
#include "protocol/protocol.hpp"

namespace network {

namespace {

constexpr int version_major = 0;
constexpr int version_minor = 2;
constexpr int version_patch = 0;

}  // namespace

std::string server_version() {
  return std::to_string(version_major) + "." + std::to_string(version_minor) + "." + std::to_string(version_patch);
}

std::string Server::status_text() const {
  return base::format_message("{\"nam\":\"%s\",\"ver\":\"%d.%d.%d\",\"cnt\":%d,\"cap\":%d,\"stg\":\"%s\"}",
                             base::json_escape(config_.server_name()), version_major, version_minor, version_patch,
                             count_active(), config_.capacity(), base::json_escape(config_.stage()));
}

void Server::do_receive_datagram() {
  udp_socket_.async_receive_from(
      boost::asio::buffer(udp_buffer_), udp_sender_,
      [this](const boost::system::error_code& error, std::size_t bytes_received) {
        handle_datagram(error, bytes_received);
      });
}

void Server::handle_datagram(const boost::system::error_code& error, std::size_t bytes_received) {
  if (bytes_received > 0) {
    const std::string data(udp_buffer_.data(), bytes_received);
    const auto source = udp_sender_;
    process_datagram(data, source);
  }
  if (error == boost::asio::error::operation_aborted || !udp_socket_.is_open()) return;
  // A failed receive concerns one datagram (or one ICMP report); the service goes on.
  if (error) base::log_error("%s", error.message());
  do_receive_datagram();
}

void Server::process_datagram(const std::string& data, const boost::asio::ip::udp::endpoint& source) {
  if (data.empty()) return;
  stats_.udp_received_bytes += data.size();
  // Answered whoever asks, a session held for its answer included: a status
  // query is no command of a session's.
  if (static_cast<std::uint8_t>(data[0]) == ombrelin::protocol::header::StatusQuery) {
    answer_status_query(source);
    return;
  }
  // Anything else is a command of the session it comes from, or of nobody.
  if (const auto session = find_udp_session(source)) session->receive_datagram(data, source, steady_clock_().count());
}

void Server::answer_status_query(const boost::asio::ip::udp::endpoint& source) {
  // A forged source would otherwise turn one byte into an answer of dozens,
  // as often as asked.
  if (status_limiter_.allow(source.address(), address_units(config_), steady_clock_().count()))
    send_datagram(status_text(), source);
}

std::shared_ptr<ServerSession> Server::find_udp_session(const boost::asio::ip::udp::endpoint& source) const {
  // The address that start() recorded is compared, so attributing a datagram
  // asks no socket for its peer.
  const std::string source_address = normalised_address(source.address()).to_string();
  for (const auto& entry : registry_) {
    auto session = entry.lock();
    if (session && session->udp_port() == source.port() && session->address() == source_address) return session;
  }
  return nullptr;
}

void Server::send_datagram(const std::string& bytes, const boost::asio::ip::udp::endpoint& to) {
  auto buffer = std::make_shared<std::string>(bytes);
  boost::asio::post(io_context_, [this, buffer, to]() {
    udp_socket_.async_send_to(boost::asio::buffer(*buffer), to,
                              [this, buffer](const boost::system::error_code&, std::size_t bytes_sent) {
                                stats_.udp_sent_bytes += bytes_sent;
                              });
  });
}

std::optional<boost::asio::ip::udp::endpoint> numeric_udp_endpoint(const std::string& address, std::uint16_t port) {
  boost::system::error_code error;
  const auto ip = boost::asio::ip::make_address_v4(address, error);
  if (error) return std::nullopt;
  return boost::asio::ip::udp::endpoint(ip, port);
}

void Server::send_udp_test(const std::string& address, std::uint16_t port) {
  // The address is the peer's, as the socket printed it: it is built into an
  // endpoint as it is, with no resolver, which could refuse a loopback-only
  // host or wait on a name service.
  const auto to = numeric_udp_endpoint(address, port);
  if (!to) {
    base::log_error("UDP test packet: not an IPv4 address: %s", address);
    return;
  }
  for (int i = 0; i < ombrelin::protocol::udp_test_packet_count; ++i) send_datagram(ombrelin::protocol::udp_test_packet, *to);
}

}  // namespace network
