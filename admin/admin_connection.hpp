#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>

#include "admin/admin_commands.hpp"

namespace admin {

/// Longest command line the console reads, its line feed included; a longer
/// one is answered with an error and the connection closed.
constexpr std::size_t max_admin_line_bytes = 1024;
/// How long a connection may go without a whole command line or an answer
/// taken before it is closed: a person at a prompt types within it, a script
/// asks and goes.
constexpr std::chrono::seconds admin_idle_time_limit{60};

/// One client of the admin console: reads a line, writes its one-line answer,
/// reads the next, until the client closes or stays idle for the idle time
/// limit. On the loop thread.
class AdminConnection : public std::enable_shared_from_this<AdminConnection> {
public:
  /// `activity` is the console's count of its connections' lines and
  /// answers, which orders them by when each was last busy. `commands`
  /// must outlive the loop's run.
  AdminConnection(boost::asio::local::stream_protocol::socket socket, AdminCommands& commands,
                  std::shared_ptr<std::uint64_t> activity,
                  std::chrono::milliseconds idle_time_limit = admin_idle_time_limit);
  AdminConnection(const AdminConnection&) = delete;
  AdminConnection& operator=(const AdminConnection&) = delete;

  /// Reads the peer's credentials and arms the first read.
  void start();
  /// Writes `answer` and its line feed, then closes (a console that is full).
  void refuse(const std::string& answer);
  /// Closes the socket; its pending operations end.
  void close();

  /// False once closed: its place is free.
  bool open() const { return socket_.is_open(); }
  /// True while it waits for the client's next line (rather than writing an
  /// answer): the console may close it to let a newcomer in.
  bool awaiting_line() const { return open() && !writing_; }
  /// The console's activity count when it last read a line or wrote an
  /// answer (or was accepted): the lower, the longer it has been idle.
  std::uint64_t last_activity() const { return last_activity_; }

private:
  void do_read();
  void do_write(std::string answer, bool then_close);
  // Marks the connection busy now and gives it the idle time limit anew.
  void touch();

  boost::asio::local::stream_protocol::socket socket_;
  AdminCommands& commands_;
  std::shared_ptr<std::uint64_t> activity_;
  std::chrono::milliseconds idle_time_limit_;
  boost::asio::steady_timer idle_timer_;
  std::uint64_t last_activity_ = 0;
  bool writing_ = false;
  boost::asio::streambuf input_{max_admin_line_bytes};
  std::string output_;
  PeerCredentials peer_;
};

}  // namespace admin
