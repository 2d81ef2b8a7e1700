#pragma once

#include <chrono>
#include <string>

namespace tools {

/// The admin socket a room in `directory_or_socket` listens on: a directory
/// is a room's, whose config.json may name its admin_socket (relative to the
/// directory unless absolute; by default admin.sock); anything else is taken
/// as the socket's own path.
std::string admin_socket_path(const std::string& directory_or_socket);

/// A connection to a room's admin console: one command line out, its one
/// line of JSON back. Blocking, each answer within a timeout.
class AdminClient {
public:
  /// Connects to the socket at `path`. Throws std::runtime_error naming the
  /// path and the cause ("Permission denied", "No such file or directory").
  explicit AdminClient(const std::string& path);
  ~AdminClient();
  AdminClient(const AdminClient&) = delete;
  AdminClient& operator=(const AdminClient&) = delete;

  /// Sends `command` and returns the answer without its line feed. Throws
  /// std::runtime_error when the console closes, fails or says nothing in
  /// `timeout`.
  std::string ask(const std::string& command, std::chrono::milliseconds timeout);

private:
  int fd_ = -1;
  std::string path_;
  std::string pending_;
};

}  // namespace tools
