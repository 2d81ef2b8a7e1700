#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/ip/udp.hpp>

namespace network {

class Session;

/// One message of the game protocol: a header (only its low 8 bits travel), a
/// body, the session it came from (empty for commands the server builds) and
/// the UDP endpoint an answer to a status query goes to.
class Command {
public:
  /// A command the server builds: no sender, default endpoint.
  Command(std::int32_t header, std::string body);
  /// A command that came from `sender`, which it references weakly.
  Command(std::int32_t header, std::string body, const std::shared_ptr<Session>& sender);

  /// The notice a session's disconnect routine hands to the handler. Only this
  /// factory makes a command for which is_disconnect_notice() is true, so the
  /// handler can tell it from a header-1 message sent by a peer.
  static Command disconnect_notice(std::string body);
  /// A command that `sender` sent by datagram from `source`.
  static Command from_datagram(std::int32_t header, std::string body, const std::shared_ptr<Session>& sender,
                               const boost::asio::ip::udp::endpoint& source);

  /// The message kind; only the low 8 bits travel.
  std::int32_t header() const { return header_; }
  /// The encoded fields.
  const std::string& body() const { return body_; }
  /// The session it came from; locks to nothing for server-built commands.
  std::weak_ptr<Session> sender() const { return sender_; }
  /// Where a status answer goes: the datagram's source, or IPv4 0.0.0.0 port 0.
  boost::asio::ip::udp::endpoint endpoint() const { return endpoint_; }
  /// True only for commands made by disconnect_notice().
  bool is_disconnect_notice() const { return disconnect_notice_; }
  /// True only for commands made by from_datagram().
  bool by_datagram() const { return by_datagram_; }

private:
  std::int32_t header_;
  std::string body_;
  std::weak_ptr<Session> sender_;
  boost::asio::ip::udp::endpoint endpoint_;
  bool disconnect_notice_ = false;
  bool by_datagram_ = false;
};

}  // namespace network
