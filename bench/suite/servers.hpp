#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "bench/suite/process_probe.hpp"

namespace bench {

/// A port on which both a TCP and a UDP socket could be bound on every IPv4
/// address just now.
std::uint16_t pick_free_port();

/// Descriptors the servers under test may open: well above the sessions a
/// benchmark makes.
constexpr std::uint64_t server_descriptor_limit = 8192;

/// The built ombrelin-server running as its own process in a fresh temporary
/// directory with its own config.json: a port picked now, receive limits far
/// above any benchmark's rate, capacity for every connection a scenario makes.
/// It is started in stand-alone mode (when a hosting object is present it
/// waits for it to go, within bounds) and stopped with SIGTERM when destroyed;
/// the directory is removed then.
class OmbrelinServer {
public:
  /// Throws std::runtime_error when it does not come up stand-alone.
  OmbrelinServer(const std::string& binary, int capacity);
  ~OmbrelinServer();
  OmbrelinServer(const OmbrelinServer&) = delete;
  OmbrelinServer& operator=(const OmbrelinServer&) = delete;

  pid_t pid() const { return process_->pid(); }
  std::uint16_t port() const { return port_; }
  boost::asio::ip::tcp::endpoint endpoint() const;
  bool running() { return process_ && process_->running(); }
  /// SIGTERM and wait; its exit status.
  std::optional<int> stop();
  /// Every line of this run's log files that carries "ERROR: ".
  std::vector<std::string> error_lines() const;
  const std::string& directory() const { return directory_; }

private:
  std::string directory_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

/// Debian's redis-server on a free loopback port, persistence off, in a
/// temporary directory; stopped with SIGTERM when destroyed.
class RedisServer {
public:
  explicit RedisServer(const std::string& binary);
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  pid_t pid() const { return process_->pid(); }
  boost::asio::ip::tcp::endpoint endpoint() const;
  bool running() { return process_ && process_->running(); }

private:
  std::string directory_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace bench
