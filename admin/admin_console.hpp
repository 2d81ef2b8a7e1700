#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <sys/types.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>

#include "admin/admin_commands.hpp"
#include "admin/admin_connection.hpp"
#include "admin/open_connections.hpp"

namespace admin {

/// Admin connections open at once at most. One more takes the place of the
/// one idle longest; only when every one is writing an answer is it answered
/// with an error and closed.
constexpr std::size_t max_admin_connections = 8;

/// The admin console: a Unix-domain stream socket at a path in the file
/// system, mode 0600 so that only the room's own user (or whoever the mode
/// is widened to) can connect, served on the network loop. Each connection
/// speaks AdminCommands' line protocol, and is closed after the idle time
/// limit without a command. On the loop thread; built and destroyed while
/// the loop is not running.
class AdminConsole {
public:
  /// Binds and listens at `path`. A socket file left there by a run that
  /// ended without removing it is replaced; anything else at the path (a
  /// regular file, a directory, a socket some process still listens on) is
  /// left alone and the construction fails. Throws std::runtime_error
  /// naming the path and the cause.
  AdminConsole(boost::asio::io_context& io_context, const std::string& path, AdminCommands& commands,
               std::chrono::milliseconds idle_time_limit = admin_idle_time_limit);
  /// Serves on `inherited`, a socket listening at `path` that an image
  /// before this one opened (taken, closed when this goes); the file is not
  /// this console's to remove until own_file(). Throws std::runtime_error
  /// when `inherited` is no socket listening at `path` (then it is closed).
  AdminConsole(boost::asio::io_context& io_context, const std::string& path, AdminCommands& commands,
               int inherited, std::chrono::milliseconds idle_time_limit = admin_idle_time_limit);
  /// Closes every connection and removes the socket file if it is still ours.
  ~AdminConsole();
  AdminConsole(const AdminConsole&) = delete;
  AdminConsole& operator=(const AdminConsole&) = delete;

  /// Arms the first accept.
  void start();
  /// The socket file is this console's to remove at its end (an inherited
  /// one's, once the image before has left the room to this one).
  void own_file() { owns_file_ = true; }
  /// The listening socket's descriptor, for the image that takes over.
  int native_handle() { return acceptor_.native_handle(); }
  const std::string& path() const { return path_; }
  /// Connections open now, those being refused included.
  std::size_t connection_count() const;

private:
  void do_accept();
  void admit(boost::asio::local::stream_protocol::socket socket);

  std::string path_;
  AdminCommands& commands_;
  boost::asio::local::stream_protocol::acceptor acceptor_;
  // Paces accepts after a failure (out of descriptors), which would repeat at once.
  boost::asio::steady_timer retry_timer_;
  // The socket file as bound: removed at the end only if it is still this one.
  dev_t device_ = 0;
  ino_t inode_ = 0;
  bool owns_file_ = true;
  std::chrono::milliseconds idle_time_limit_;
  std::shared_ptr<std::uint64_t> activity_ = std::make_shared<std::uint64_t>(0);
  OpenConnections<AdminConnection> connections_;
};

}  // namespace admin
