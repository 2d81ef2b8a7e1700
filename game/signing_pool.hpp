#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "crypto/server_key.hpp"
#include "game/signing_times.hpp"

namespace game {

/// Signing threads a server runs beside its loop thread: the rest of a
/// handshake stays on the loop, so more than a few would only wait for it.
constexpr std::size_t max_signing_threads = 4;

/// The outcome of one signature: the signature, or the text of the failure
/// (then `signature` is empty).
struct SignatureOutcome {
  std::string signature;
  std::string error;
};

/// Receives the outcome of one signature.
using SignatureDone = std::function<void(SignatureOutcome)>;
/// Signs `message` with the server's key and calls `done` once with the
/// outcome, on `loop`'s thread from a task posted to it, never before it
/// returns. A loop stopped by then discards `done` with its other tasks.
using Signer = std::function<void(std::string message, boost::asio::io_context& loop, SignatureDone done)>;

/// min(max_signing_threads, usable CPUs - 1), at least 1: the CPUs the
/// calling thread may run on (its affinity, as taskset or a service's
/// CPUAffinity sets it), or the hardware threads when that cannot be read.
std::size_t default_signing_threads();
/// The same for `usable_cpus` CPUs.
std::size_t signing_threads_for(std::size_t usable_cpus);

/// Signs on the calling thread, before returning, and posts the outcome: for
/// a process that runs nothing beside its loop.
Signer inline_signer(const crypto::ServerKey& key);

/// A few threads that sign with the server's key, so that the network loop
/// goes on serving every other player while a handshake is signed. Each
/// thread signs with its own copy of the key, has SIGINT, SIGTERM and SIGHUP
/// blocked, and takes jobs in the order they came.
class SigningPool {
public:
  /// Starts `threads` threads (at least one). Throws when a key copy or a thread cannot be made.
  SigningPool(const crypto::ServerKey& key, std::size_t threads);
  /// stop(), then waits for the running jobs to finish and joins every thread.
  ~SigningPool();
  SigningPool(const SigningPool&) = delete;
  SigningPool& operator=(const SigningPool&) = delete;

  /// Queues one signature; `done` runs on a signing thread.
  void sign(std::string message, SignatureDone done);
  /// sign() as a Signer: the signing thread posts the outcome to the loop, so
  /// that the loop, never a signing thread, runs `done` and lets go of what
  /// it holds. The pool must outlive every call of it.
  Signer signer();

  std::size_t thread_count() const { return threads_.size(); }
  /// How long the pool's signatures took; readable from any thread.
  const SigningTimes& times() const { return times_; }

  /// Drops the jobs no thread has begun (their `done` is never called, and
  /// is destroyed with the pool) and takes no more; returns at once, while
  /// the running jobs go on to their end. Safe from any thread.
  void stop();

private:
  struct Job {
    std::string message;
    SignatureDone done;
  };

  void work(const crypto::SigningKey& key);

  std::mutex mutex_;
  std::condition_variable wakeup_;
  std::deque<Job> jobs_;
  // Jobs dropped by stop(), kept until the threads are joined.
  std::deque<Job> dropped_;
  bool stopping_ = false;
  SigningTimes times_;
  std::vector<crypto::SigningKey> keys_;
  std::vector<std::thread> threads_;
};

}  // namespace game
