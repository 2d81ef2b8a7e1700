#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "move/handover_message_reader.hpp"
#include "move/handover_messages.hpp"
#include "move/handover_tls.hpp"

namespace move {

/// One TLS connection between a sending room and a standby, on the room's
/// loop: connect, handshake, write a frame, read a message, each with a
/// timeout of its own that closes the connection when it passes. One
/// operation at a time (the exchange is strictly turn by turn); every handler
/// runs on the loop, and none blocks it. Owned through shared_ptr: each
/// operation keeps the channel alive until its handler has run.
class HandoverChannel : public std::enable_shared_from_this<HandoverChannel> {
public:
  /// An operation's end: empty when it succeeded, otherwise why not.
  using Done = std::function<void(const std::string& error)>;
  /// A read's end: the message, or why there is none.
  using MessageDone = std::function<void(std::optional<HandoverMessage> message, const std::string& error)>;

  /// A channel over `socket` (connected, or to be connected by `async_connect`)
  /// with `tls`'s set-up.
  HandoverChannel(boost::asio::ip::tcp::socket socket, std::shared_ptr<HandoverTls> tls);
  HandoverChannel(const HandoverChannel&) = delete;
  HandoverChannel& operator=(const HandoverChannel&) = delete;

  /// Connects to `endpoint` (the sender's end).
  void async_connect(const boost::asio::ip::tcp::endpoint& endpoint, std::chrono::milliseconds timeout, Done done);
  /// The TLS handshake as the role of the channel's set-up; succeeds only
  /// when the peer proved itself as the set-up demands.
  void async_handshake(std::chrono::milliseconds timeout, Done done);
  /// Writes `frame` whole (an encoded message, or in tests any bytes).
  void async_write(std::string frame, std::chrono::milliseconds timeout, Done done);
  /// Reads the next message; `what` names it for a timeout's reason ("the
  /// answer"). Bytes that break the format end the read with their reason.
  void async_read(const std::string& what, std::chrono::milliseconds timeout, MessageDone done);
  /// Closes the connection; an operation under way ends with an error.
  void close();

  /// The peer's address and port as the log writes them ("[::1]:4000").
  const std::string& peer() const { return peer_; }
  /// The raw TCP socket, for tests that stall or cut a connection.
  boost::asio::ip::tcp::socket& socket() { return stream_.next_layer(); }

private:
  using Stream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

  // Arms the timer for the operation that starts now; returns its number.
  std::uint64_t begin(std::chrono::milliseconds timeout);
  // Ends operation `op`: the timer stops; whether it was the timer that ended it.
  bool end(std::uint64_t op);
  std::string failure(const boost::system::error_code& error, const std::string& what,
                      std::chrono::milliseconds timeout, bool timed_out) const;
  void read_more(std::uint64_t op, std::string what, std::chrono::milliseconds timeout, MessageDone done);
  void remember_peer();

  std::shared_ptr<HandoverTls> tls_;
  Stream stream_;
  boost::asio::steady_timer timer_;
  std::uint64_t operation_ = 0;
  bool timer_fired_ = false;
  HandoverMessageReader reader_;
  std::vector<char> read_buffer_;
  std::string write_frame_;
  std::string peer_;
};

/// `endpoint` as the log writes it: "127.0.0.1:4000", "[::1]:4000".
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace move
