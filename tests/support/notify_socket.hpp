#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace test_support {

/// A datagram socket standing in for the service manager's notify socket:
/// a server started with NOTIFY_SOCKET naming its path sends its notices here.
class NotifySocket {
public:
  /// Binds a Unix datagram socket at `path`; bound() tells whether it worked.
  explicit NotifySocket(const std::string& path);
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  bool bound() const { return bound_; }
  /// The next notice, or nothing within `timeout`.
  std::optional<std::string> receive(std::chrono::milliseconds timeout);

private:
  int fd_ = -1;
  bool bound_ = false;
};

}  // namespace test_support
