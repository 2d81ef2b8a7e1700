#include "network/command.hpp"
#include "protocol/protocol.hpp"

#include <utility>

namespace network {

// The endpoint's default is IPv4 0.0.0.0 port 0; only a datagram's command has another.
Command::Command(std::int32_t header, std::string body) : header_(header), body_(std::move(body)) {}

Command::Command(std::int32_t header, std::string body, const std::shared_ptr<Session>& sender)
    : header_(header), body_(std::move(body)), sender_(sender) {}

Command Command::disconnect_notice(std::string body) {
  Command notice(ombrelin::protocol::header::Logout, std::move(body));
  notice.disconnect_notice_ = true;
  return notice;
}

Command Command::from_datagram(std::int32_t header, std::string body, const std::shared_ptr<Session>& sender,
                               const boost::asio::ip::udp::endpoint& source) {
  Command command(header, std::move(body), sender);
  command.endpoint_ = source;
  command.by_datagram_ = true;
  return command;
}

}  // namespace network
