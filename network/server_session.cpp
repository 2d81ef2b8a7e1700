#include "network/server_session.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <boost/asio/detail/socket_option.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/system/system_error.hpp>

namespace network {

namespace {

using keepalive_idle = boost::asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>;
using keepalive_interval = boost::asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>;
using keepalive_count = boost::asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPCNT>;

template <typename Option>
void set_option(boost::asio::ip::tcp::socket& socket, const Option& option) {
  boost::system::error_code error;
  socket.set_option(option, error);
  if (error) throw boost::system::system_error(error, "set_option");
}

}  // namespace

Server::ServerSession::ServerSession(boost::asio::io_context& io_context, SecondsClock clock)
    : Session(io_context, std::move(clock)), login_grace_timer_(io_context) {}

void Server::ServerSession::start() {
  online_ = true;
  set_option(socket_, boost::asio::ip::tcp::no_delay(true));
  set_option(socket_, boost::asio::socket_base::receive_buffer_size(session_receive_buffer_bytes));
  set_option(socket_, boost::asio::socket_base::send_buffer_size(session_send_buffer_bytes));
  // A peer that vanished without a word (its host gone, its network cut)
  // would otherwise hold its slot for ever.
  set_option(socket_, boost::asio::socket_base::keep_alive(true));
  set_option(socket_, keepalive_idle(keepalive_idle_seconds));
  set_option(socket_, keepalive_interval(keepalive_interval_seconds));
  set_option(socket_, keepalive_count(keepalive_probe_count));
  boost::system::error_code error;
  const auto peer = socket_.remote_endpoint(error);
  if (error) throw boost::system::system_error(error, "remote_endpoint");
  address_ = peer.address().to_string();
  read_next();
}

}  // namespace network
