#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/streambuf.hpp>

#include "admin/admin_commands.hpp"

namespace admin {

/// Longest command line the console reads, its line feed included; a longer
/// one is answered with an error and the connection closed.
constexpr std::size_t max_admin_line_bytes = 1024;

/// One client of the admin console: reads a line, writes its one-line answer,
/// reads the next, until the client closes. On the loop thread.
class AdminConnection : public std::enable_shared_from_this<AdminConnection> {
public:
  /// `open_count` counts the console's open connections; this one holds one
  /// of them until it is destroyed. `commands` must outlive the loop's run.
  AdminConnection(boost::asio::local::stream_protocol::socket socket, AdminCommands& commands,
                  std::shared_ptr<std::size_t> open_count);
  ~AdminConnection();
  AdminConnection(const AdminConnection&) = delete;
  AdminConnection& operator=(const AdminConnection&) = delete;

  /// Reads the peer's credentials and arms the first read.
  void start();
  /// Writes `answer` and its line feed, then closes (a console that is full).
  void refuse(const std::string& answer);
  /// Closes the socket; its pending operations end.
  void close();

private:
  void do_read();
  void do_write(std::string answer, bool then_close);

  boost::asio::local::stream_protocol::socket socket_;
  AdminCommands& commands_;
  std::shared_ptr<std::size_t> open_count_;
  boost::asio::streambuf input_{max_admin_line_bytes};
  std::string output_;
  PeerCredentials peer_;
};

}  // namespace admin
