#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "tests/support/child_process.hpp"
#include "tests/support/net.hpp"
#include "tests/support/server_dir.hpp"

namespace bench {

/// Descriptors the servers under test may open: well above the sessions a
/// benchmark makes.
constexpr std::uint64_t server_descriptor_limit = 8192;

using ReceiveLimits = test_support::ServerDir::ReceiveLimits;

/// A built ombrelin-server running as its own process in a fresh temporary
/// directory with its own config.json: a port picked now, capacity for every
/// connection a scenario makes, and receive limits far above any
/// benchmark's rate (or the server's defaults, for scenarios about what one
/// peer may cost within them). It is started in stand-alone mode (when a
/// hosting object is present it waits for it to go, within bounds) and
/// stopped with SIGTERM when destroyed; the directory is removed then.
class OmbrelinServer {
public:
  /// Throws std::runtime_error when it does not come up stand-alone.
  /// `extra_members` are more members of its config.json ("\"login_start_seconds\": 2"),
  /// for the scenarios that set what the defaults don't show.
  OmbrelinServer(const std::string& binary, int capacity, ReceiveLimits limits = ReceiveLimits::unreachable,
                 const std::string& extra_members = "");
  ~OmbrelinServer();
  OmbrelinServer(const OmbrelinServer&) = delete;
  OmbrelinServer& operator=(const OmbrelinServer&) = delete;

  pid_t pid() const { return process_->pid(); }
  /// Its port on 127.0.0.1.
  boost::asio::ip::tcp::endpoint endpoint() const;
  /// False once the process has ended.
  bool running() { return process_ && process_->running(); }
  /// SIGTERM and wait; its exit status.
  std::optional<int> stop();
  /// Every message of this run's log that is an error ("ERROR: ...").
  std::vector<std::string> error_lines() const;
  /// The whole text of this run's log.
  std::string log_text() const;

private:
  std::unique_ptr<test_support::ServerDir> directory_;
  std::unique_ptr<test_support::ChildProcess> process_;
};

/// Debian's redis-server on a free loopback port, persistence off, in a
/// temporary directory; stopped with SIGTERM when destroyed.
class RedisServer {
public:
  /// With `also_listen`, it listens on that address as well, which its
  /// clients then connect to (and, since they are not local then, with
  /// protected mode off).
  explicit RedisServer(const std::string& binary,
                       std::optional<boost::asio::ip::address_v4> also_listen = std::nullopt);
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  pid_t pid() const { return process_->pid(); }
  /// Its port on 127.0.0.1, or on the address it was also to listen on.
  boost::asio::ip::tcp::endpoint endpoint() const;

private:
  test_support::TempDir directory_;
  std::uint16_t port_ = 0;
  boost::asio::ip::address_v4 address_ = boost::asio::ip::address_v4::loopback();
  std::unique_ptr<test_support::ChildProcess> process_;
};

}  // namespace bench
