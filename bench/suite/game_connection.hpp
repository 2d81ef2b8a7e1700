#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "client/client_key.hpp"

namespace crypto {
class CfbStream;
}

namespace bench {

/// What one read of a connection takes at most unless set otherwise.
constexpr std::size_t default_read_bytes = 64 * 1024;

using SteadyClock = std::chrono::steady_clock;

/// How far a connection goes before it reports itself ready.
enum class Goal {
  /// Admitted has come.
  admitted,
  /// Login, Register, Hello done: Stage and CipherStart have come.
  hello,
  /// Also joined with a name, and the answer to a UserDataRequest about its
  /// own user has come, so the server has handled the Join.
  joined,
};

/// One game client's connection driven by completions on an io_context, so
/// that one thread drives many. It speaks the frames and the handshake with
/// the protocol's own codecs, encrypts what it sends once the server has
/// started its cipher, and hands every later command to a callback. Not
/// thread-safe: everything, start() included, runs on its io_context's thread.
class GameConnection : public std::enable_shared_from_this<GameConnection> {
public:
  struct Callbacks {
    /// The goal was reached.
    std::function<void(GameConnection&)> ready;
    /// A command that came after the goal was reached.
    std::function<void(GameConnection&, std::uint8_t header, const std::string& body)> command;
    /// The connection ended without close(): an error, the server's close, or
    /// a handshake answer that did not fit. `what` says which.
    std::function<void(GameConnection&, const std::string& what)> ended;
  };

  GameConnection(boost::asio::io_context& io_context, std::shared_ptr<const ombrelin::client::ClientKey> key, Goal goal,
                 std::string name, std::uint16_t udp_port, Callbacks callbacks);
  ~GameConnection();
  GameConnection(const GameConnection&) = delete;
  GameConnection& operator=(const GameConnection&) = delete;

  /// Connects and runs the handshake up to the goal.
  void start(const boost::asio::ip::tcp::endpoint& server);
  /// Queues one command; sent encrypted once the server's cipher has started.
  /// Frames leave in the order of the calls; calls while a write is in flight
  /// are gathered into the next write. With `flush` false the frame waits for
  /// the next send or flush(), so that a batch leaves in one write.
  void send(std::uint8_t header, std::string_view body, bool flush = true);
  /// Starts writing what waits, unless a write is in flight.
  void flush();
  /// Closes the socket; no callback follows.
  void close();

  bool is_ready() const { return state_ == State::ready; }
  bool is_open() const { return state_ != State::closed; }
  std::uint32_t user_id() const { return user_id_; }
  SteadyClock::time_point connect_started() const { return connect_started_; }
  SteadyClock::time_point admitted_at() const { return admitted_at_; }
  /// Any number the owner wants to keep with the connection.
  std::uint64_t tag = 0;
  /// The most one read takes from the socket (64 KiB unless set); set before start().
  void set_read_bytes(std::size_t bytes) { read_chunk_.assign(std::max<std::size_t>(1, bytes), '\0'); }

private:
  enum class State { connecting, admission, login, registering, hello, joining, ready, closed };

  void do_read();
  void on_bytes(std::size_t size);
  void on_frame(std::string_view raw);
  void on_handshake_command(std::uint8_t header, const std::string& body);
  void do_write();
  void fail(const std::string& what);
  void become_ready();

  boost::asio::ip::tcp::socket socket_;
  std::shared_ptr<const ombrelin::client::ClientKey> key_;
  Goal goal_;
  std::string name_;
  std::uint16_t udp_port_;
  Callbacks callbacks_;
  State state_ = State::connecting;
  bool stage_seen_ = false;
  std::uint32_t user_id_ = 0;
  SteadyClock::time_point connect_started_{};
  SteadyClock::time_point admitted_at_{};

  std::unique_ptr<crypto::CfbStream> encryptor_;
  std::unique_ptr<crypto::CfbStream> decryptor_;
  bool encrypt_outgoing_ = false;

  std::vector<char> read_chunk_ = std::vector<char>(default_read_bytes);
  // The bytes of a frame whose terminator has not come yet.
  std::string partial_frame_;
  std::string pending_writes_;
  std::string writing_;
  bool write_in_flight_ = false;
};

}  // namespace bench
