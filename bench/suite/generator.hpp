#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "bench/suite/options.hpp"
#include "bench/suite/server_under_test.hpp"
#include "client/client_key.hpp"

namespace bench {

class WorkerPool;

/// The modulus of the generator's client keys, as the game client's.
constexpr unsigned client_key_bits = 2048;

/// What every scenario shares: the options, the worker threads, one client
/// key per thread (made once: generating RSA keys is slow), a UDP port that
/// swallows the server's test packets, and the server to measure.
class Generator {
public:
  explicit Generator(const Options& options);
  ~Generator();
  Generator(const Generator&) = delete;
  Generator& operator=(const Generator&) = delete;

  const Options& options() const { return options_; }
  bool quick() const { return options_.quick; }
  WorkerPool& pool() { return *pool_; }
  std::shared_ptr<const ombrelin::client::ClientKey> key(std::size_t thread) const {
    return keys_[thread % keys_.size()];
  }
  std::uint16_t udp_sink_port() const;
  /// A server for `capacity` connections: a fresh one of --server with
  /// `limits`, or the running one of --connect (whose settings are its own).
  std::unique_ptr<ServerUnderTest> server(int capacity, ReceiveLimits limits = ReceiveLimits::unreachable) const;
  /// A fresh server of --server whose config.json also holds `extra_members`,
  /// for a scenario that sets up the room itself; throws with --connect,
  /// whose settings are the operator's.
  std::unique_ptr<ServerUnderTest> configured_server(int capacity, ReceiveLimits limits,
                                                     const std::string& extra_members) const;

private:
  struct UdpSink;
  Options options_;
  std::unique_ptr<WorkerPool> pool_;
  std::vector<std::shared_ptr<const ombrelin::client::ClientKey>> keys_;
  std::unique_ptr<UdpSink> sink_;
};

}  // namespace bench
