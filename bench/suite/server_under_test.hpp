#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "bench/suite/options.hpp"
#include "bench/suite/servers.hpp"

namespace bench {

/// The server a scenario measures: one it started for itself (the binary of
/// --server in a directory of its own), or the running one of --connect,
/// whose process and log the scenario knows only when --pid and --log name
/// them. Scenarios ask the same questions of both.
class ServerUnderTest {
public:
  /// Starts `binary` for `capacity` connections, `extra_members` added to its
  /// config.json; throws when it does not come up.
  ServerUnderTest(const std::string& binary, int capacity, ReceiveLimits limits,
                  const std::string& extra_members = "");
  /// The server of --connect (resolved now), with --pid and --log.
  explicit ServerUnderTest(const Options& options);
  ServerUnderTest(const ServerUnderTest&) = delete;
  ServerUnderTest& operator=(const ServerUnderTest&) = delete;

  /// Where its clients connect.
  const boost::asio::ip::tcp::endpoint& endpoint() const { return endpoint_; }
  /// The address as text, for the blocking client.
  std::string host() const { return endpoint_.address().to_string(); }
  std::uint16_t port() const { return endpoint_.port(); }
  /// Whether this program started it (and so knows its process, log and settings).
  bool spawned() const { return spawned_ != nullptr; }
  /// The server's process, when known.
  std::optional<pid_t> pid() const;
  /// False once a started server has ended; a running one is taken to run.
  bool running();
  /// Whether log_text() and error_lines() can be read.
  bool has_log() const { return spawned() || !log_path_.empty(); }
  std::string log_text() const;
  /// The log's error messages ("ERROR: ...").
  std::vector<std::string> error_lines() const;
  /// Stops a started server (nothing for a running one); its exit status.
  std::optional<int> stop();

private:
  std::unique_ptr<OmbrelinServer> spawned_;
  boost::asio::ip::tcp::endpoint endpoint_;
  pid_t pid_ = 0;
  std::string log_path_;
};

}  // namespace bench
