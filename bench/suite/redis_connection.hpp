#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace bench {

/// How much of one RESP reply the front of a buffer holds.
struct RespReply {
  /// Bytes the whole reply takes.
  std::size_t size = 0;
  /// For a pub/sub "message" push: the payload; otherwise empty.
  std::optional<std::string_view> message;
  /// The reply was a "subscribe" confirmation.
  bool subscribed = false;
};

/// Reads the reply at the front of `bytes`: nothing while it is incomplete
/// (or when it is not RESP at all and `broken` is set). Understands simple
/// strings, errors, integers, bulk strings and arrays of those.
std::optional<RespReply> read_resp_reply(std::string_view bytes, bool& broken);

/// The RESP form of one command: an array of bulk strings.
std::string resp_command(std::initializer_list<std::string_view> parts);

/// One connection to a Redis server driven by completions on an io_context,
/// the way GameConnection drives a game client: a subscriber hands every
/// published payload to a callback, a publisher sends PUBLISH commands and
/// ignores their answers. Not thread-safe; runs on its io_context's thread.
class RedisConnection : public std::enable_shared_from_this<RedisConnection> {
public:
  struct Callbacks {
    /// Connected, and for a subscriber the subscription is confirmed.
    std::function<void(RedisConnection&)> ready;
    /// A payload published on the channel (subscribers only).
    std::function<void(RedisConnection&, std::string_view payload)> message;
    std::function<void(RedisConnection&, const std::string& what)> ended;
  };

  /// `channel` empty: a publisher.
  RedisConnection(boost::asio::io_context& io_context, std::string channel, Callbacks callbacks);
  RedisConnection(const RedisConnection&) = delete;
  RedisConnection& operator=(const RedisConnection&) = delete;

  void start(const boost::asio::ip::tcp::endpoint& server);
  /// Queues the bytes of whole commands; gathered like GameConnection::send.
  void send_raw(std::string_view bytes);
  void close();
  bool is_ready() const { return ready_; }
  std::uint64_t tag = 0;
  /// The most one read takes from the socket (64 KiB unless set); set before start().
  void set_read_bytes(std::size_t bytes) { read_chunk_.assign(std::max<std::size_t>(1, bytes), '\0'); }

private:
  void do_read();
  void do_write();
  void fail(const std::string& what);

  boost::asio::ip::tcp::socket socket_;
  std::string channel_;
  Callbacks callbacks_;
  bool connected_ = false;
  bool ready_ = false;
  bool closed_ = false;
  std::vector<char> read_chunk_ = std::vector<char>(64 * 1024);
  std::string unread_;
  std::string pending_writes_;
  std::string writing_;
  bool write_in_flight_ = false;
};

}  // namespace bench
