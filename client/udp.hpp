#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <memory>

namespace ombrelin::client {

/// A client's UDP socket: receives the server's test packets and status
/// answers, sends status queries and commands as datagrams. Blocking calls are
/// bounded by their timeouts. Not thread-safe.
class UdpSocket {
public:
  /// Binds to `address`:`port` (port 0: any free port).
  explicit UdpSocket(std::uint16_t port = 0, const std::string& address = "127.0.0.1");
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  /// The local port, to announce in Login.
  std::uint16_t port() const;
  /// Sends one datagram; false when the send failed.
  bool send_to(const std::string& bytes, const std::string& host, std::uint16_t port);
  /// The next datagram that arrives within `timeout`, or nothing.
  std::optional<std::string> receive(std::chrono::milliseconds timeout);

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// Sends a StatusQuery datagram (the single byte 0xE0) to host:port and
/// returns the status text of the answer, or nothing when none comes in time.
std::optional<std::string> query_status(const std::string& host, std::uint16_t port,
                                        std::chrono::milliseconds timeout);

}  // namespace ombrelin::client
