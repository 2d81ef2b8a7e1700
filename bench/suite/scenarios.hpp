#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "client/client_key.hpp"

namespace bench {

class WorkerPool;

/// How a run of the suite is set up.
struct SuiteOptions {
  std::string server_binary;
  /// Empty: the Redis rows are left out.
  std::string redis_binary;
  /// A run of a few seconds with smaller settings, so the suite never rots.
  bool quick = false;
  std::size_t threads = 6;
  /// Player counts of the movement scenario; empty: its defaults.
  std::vector<std::size_t> movement_players;
  /// Receiver counts of the chat fan-out; empty: its defaults.
  std::vector<std::size_t> chat_receivers;
};

/// One line of the result table.
struct Row {
  std::string scenario;
  std::string setting;
  std::string figure;
  /// The anchor measured beside it, when there is one.
  std::string reference;
  std::string server_cpu;
  std::string generator_cpu;
};

/// What every scenario shares: the worker threads, one client key per thread
/// (made once: generating RSA keys is slow) and a UDP port that swallows the
/// server's test packets.
class Generator {
public:
  explicit Generator(const SuiteOptions& options);
  ~Generator();
  Generator(const Generator&) = delete;
  Generator& operator=(const Generator&) = delete;

  const SuiteOptions& options() const { return options_; }
  WorkerPool& pool() { return *pool_; }
  std::shared_ptr<const ombrelin::client::ClientKey> key(std::size_t thread) const { return keys_[thread % keys_.size()]; }
  std::uint16_t udp_sink_port() const;

private:
  struct UdpSink;
  SuiteOptions options_;
  std::unique_ptr<WorkerPool> pool_;
  std::vector<std::shared_ptr<const ombrelin::client::ClientKey>> keys_;
  std::unique_ptr<UdpSink> sink_;
};

// Each scenario starts its own server, measures, stops it, and returns its
// rows; it throws std::runtime_error when it could not run (a connection or
// handshake that failed, a server that ended, relays lost or reordered).
std::vector<Row> run_accept(Generator& generator);
std::vector<Row> run_handshake(Generator& generator);
std::vector<Row> run_chat_fanout(Generator& generator);
std::vector<Row> run_movement(Generator& generator);
std::vector<Row> run_memory(Generator& generator);

}  // namespace bench
