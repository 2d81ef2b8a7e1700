#include "admin/admin_connection.hpp"

#include <sys/socket.h>

#include <istream>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

namespace admin {

namespace {

PeerCredentials peer_credentials(boost::asio::local::stream_protocol::socket& socket) {
  PeerCredentials peer;
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0) {
    peer.pid = credentials.pid;
    peer.uid = credentials.uid;
  }
  return peer;
}

}  // namespace

AdminConnection::AdminConnection(boost::asio::local::stream_protocol::socket socket, AdminCommands& commands,
                                 std::shared_ptr<std::uint64_t> activity, std::chrono::milliseconds idle_time_limit)
    : socket_(std::move(socket)),
      commands_(commands),
      activity_(std::move(activity)),
      idle_time_limit_(idle_time_limit),
      idle_timer_(socket_.get_executor()) {
  last_activity_ = ++*activity_;
}

void AdminConnection::start() {
  peer_ = peer_credentials(socket_);
  touch();
  do_read();
}

void AdminConnection::refuse(const std::string& answer) {
  touch();
  do_write(answer, true);
}

void AdminConnection::close() {
  boost::system::error_code ignored;
  idle_timer_.cancel();
  socket_.close(ignored);
}

void AdminConnection::touch() {
  last_activity_ = ++*activity_;
  auto self(shared_from_this());
  // Re-arming cancels the wait before, whose handler then sees operation_aborted.
  idle_timer_.expires_after(idle_time_limit_);
  idle_timer_.async_wait([this, self](const boost::system::error_code& error) {
    if (!error) close();
  });
}

void AdminConnection::do_read() {
  auto self(shared_from_this());
  boost::asio::async_read_until(socket_, input_, '\n', [this, self](const boost::system::error_code& error, std::size_t) {
    if (error == boost::asio::error::not_found) {
      // The bounded buffer filled without a line feed.
      do_write(error_answer("line longer than " + std::to_string(max_admin_line_bytes) + " bytes"), true);
      return;
    }
    // Closed by the client, or by the console (whose commands may be gone).
    if (error || !socket_.is_open()) {
      close();
      return;
    }
    std::istream in(&input_);
    std::string line;
    std::getline(in, line);
    touch();
    do_write(commands_.answer(line, peer_), false);
  });
}

void AdminConnection::do_write(std::string answer, bool then_close) {
  output_ = std::move(answer);
  output_ += '\n';
  writing_ = true;
  auto self(shared_from_this());
  boost::asio::async_write(socket_, boost::asio::buffer(output_),
                           [this, self, then_close](const boost::system::error_code& error, std::size_t) {
                             writing_ = false;
                             if (error || then_close) {
                               close();
                               return;
                             }
                             touch();
                             do_read();
                           });
}

}  // namespace admin
