#include "network/server_session.hpp"

#include <utility>

#include <boost/asio/socket_base.hpp>
#include <boost/system/system_error.hpp>

#include "network/address_key.hpp"

namespace network {

namespace {

template <typename Socket, typename Option>
void set_option(Socket& socket, const Option& option) {
  boost::system::error_code error;
  socket.set_option(option, error);
  if (error) throw boost::system::system_error(error, "set_option");
}

}  // namespace

void set_accepted_socket_options(boost::asio::ip::tcp::acceptor& acceptor, const DeadPeerOptions& dead_peer) {
  set_option(acceptor, boost::asio::ip::tcp::no_delay(true));
  set_option(acceptor, boost::asio::socket_base::receive_buffer_size(session_receive_buffer_bytes));
  set_option(acceptor, boost::asio::socket_base::send_buffer_size(session_send_buffer_bytes));
  // A peer that vanished without a word (its host gone, its network cut)
  // would otherwise hold its slot for ever.
  boost::system::error_code error;
  set_dead_peer_options(acceptor, dead_peer, error);
  if (error) throw boost::system::system_error(error, "set_option");
}

ServerSession::ServerSession(boost::asio::io_context& io_context, SessionServices services)
    : Session(io_context, std::move(services)), login_grace_timer_(io_context) {}

void ServerSession::registered() { login_grace_timer_.cancel(); }

void ServerSession::start() {
  boost::system::error_code error;
  const auto peer = socket().remote_endpoint(error);
  if (error) throw boost::system::system_error(error, "remote_endpoint");
  start(normalised_address(peer.address()).to_string());
}

void ServerSession::start(std::string peer_address) {
  begin_serving(std::move(peer_address));
  read_next();
}

}  // namespace network
