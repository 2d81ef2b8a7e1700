#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/net.hpp"

namespace test_support {

/// A working directory for one server process: a TempDir with a config.json
/// on a free port (receive limits high enough for the handshake's key
/// exchange, unless asked otherwise), and readers of the log the server
/// writes under log/.
class ServerDir {
public:
  /// Whether config.json lifts the receive limits (as the tests that send
  /// RSA keys at once need), sets them beyond any rate a benchmark reaches,
  /// or leaves them at the server's defaults.
  enum class ReceiveLimits { lifted, unreachable, defaults };

  /// `extra_members` are more JSON members for config.json, e.g. "\"capacity\": 5".
  explicit ServerDir(const std::string& extra_members = "", ReceiveLimits limits = ReceiveLimits::lifted);
  ServerDir(const ServerDir&) = delete;
  ServerDir& operator=(const ServerDir&) = delete;

  const std::string& path() const { return dir_.path(); }
  std::uint16_t port() const { return port_; }
  /// Where the child's standard output and error go.
  std::string output_path() const { return path() + "/stdout.txt"; }

  /// The messages of the run's log file, each without its time stamp and
  /// separator ("INFO: Stand-alone Mode"); empty while there is no file.
  std::vector<std::string> log_messages() const;
  /// The whole text of the run's log files, one after the other.
  std::string log_text() const;
  /// Waits until a message equals `message` or `timeout` passes.
  bool wait_for_log(const std::string& message, std::chrono::milliseconds timeout) const;

private:
  TempDir dir_;
  std::uint16_t port_;
};

}  // namespace test_support
