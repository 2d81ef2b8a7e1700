#include "network/server_session.hpp"

#include <boost/asio/socket_base.hpp>
#include <boost/system/system_error.hpp>

namespace network {

namespace {
constexpr int receive_buffer_bytes = 1024 * 1024;
}  // namespace

Server::ServerSession::ServerSession(boost::asio::io_context& io_context, SecondsClock clock)
    : Session(io_context, std::move(clock)) {}

void Server::ServerSession::start() {
  online_ = true;
  boost::system::error_code error;
  socket_.set_option(boost::asio::ip::tcp::no_delay(true), error);
  if (error) throw boost::system::system_error(error, "set_option");
  socket_.set_option(boost::asio::socket_base::receive_buffer_size(receive_buffer_bytes), error);
  if (error) throw boost::system::system_error(error, "set_option");
  const auto peer = socket_.remote_endpoint(error);
  if (error) throw boost::system::system_error(error, "remote_endpoint");
  address_ = peer.address().to_string();
  read_next();
}

}  // namespace network
