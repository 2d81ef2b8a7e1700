#include "game/signing_pool.hpp"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include <boost/asio/post.hpp>

#include "base/stop_signals.hpp"

namespace game {

namespace {

// Either key kind: the server's own, or a thread's copy of it.
template <typename Key>
SignatureOutcome sign_with(const Key& key, const std::string& message) {
  SignatureOutcome outcome;
  try {
    outcome.signature = key.sign(message);
  } catch (const std::exception& error) {
    outcome.error = error.what();
  }
  return outcome;
}

}  // namespace

std::size_t signing_threads_for(std::size_t usable_cpus) {
  // One CPU is the loop's.
  return std::max<std::size_t>(1, std::min(max_signing_threads, usable_cpus > 1 ? usable_cpus - 1 : 1));
}

std::size_t default_signing_threads() {
  // A process held to a few of the machine's CPUs that started a thread per
  // hardware thread would have its signing threads take turns with the loop.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
    return signing_threads_for(static_cast<std::size_t>(CPU_COUNT(&allowed)));
  }
  return signing_threads_for(std::thread::hardware_concurrency());
}

Signer inline_signer(const crypto::ServerKey& key) {
  return [&key](std::string message, boost::asio::io_context& loop, SignatureDone done) {
    boost::asio::post(loop, [done = std::move(done), outcome = sign_with(key, message)]() { done(outcome); });
  };
}

SigningPool::SigningPool(const crypto::ServerKey& key, std::size_t threads) {
  const std::size_t count = std::max<std::size_t>(1, threads);
  // Every copy is made here, on one thread, before any signing thread runs.
  keys_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) keys_.push_back(key.signing_copy());
  threads_.reserve(count);
  try {
    // The threads must never take a stop or reload signal: only the loop acts on them.
    const base::StopSignalsBlocked blocked;
    for (std::size_t i = 0; i < count; ++i) threads_.emplace_back([this, i] { work(keys_[i]); });
  } catch (...) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wakeup_.notify_all();
    for (auto& thread : threads_) thread.join();
    throw;
  }
}

SigningPool::~SigningPool() {
  stop();
  for (auto& thread : threads_) thread.join();
  // Destroyed here, on the owner's thread, after every signing thread is gone.
  dropped_.clear();
}

void SigningPool::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    for (auto& job : jobs_) dropped_.push_back(std::move(job));
    jobs_.clear();
  }
  wakeup_.notify_all();
}

void SigningPool::sign(std::string message, SignatureDone done) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    jobs_.push_back(Job{std::move(message), std::move(done)});
  }
  wakeup_.notify_one();
}

Signer SigningPool::signer() {
  return [this](std::string message, boost::asio::io_context& loop, SignatureDone done) {
    sign(std::move(message), [&loop, done = std::move(done)](SignatureOutcome outcome) mutable {
      // Moved on: the job keeps nothing of the session on the signing thread.
      boost::asio::post(loop, [done = std::move(done), outcome = std::move(outcome)]() { done(outcome); });
    });
  };
}

void SigningPool::work(const crypto::SigningKey& key) {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wakeup_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    const auto started = std::chrono::steady_clock::now();
    SignatureOutcome outcome = sign_with(key, job.message);
    times_.record(std::chrono::steady_clock::now() - started);
    job.done(std::move(outcome));
  }
}

}  // namespace game
