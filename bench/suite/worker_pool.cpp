/*
 * Runs one io_context per thread and hands work to a chosen thread by posting to its context. A
 * work guard keeps an idle context's run() from returning before the destructor. CPU times are
 * sampled by posting a task to each thread and counting completions.
 */
#include "bench/suite/worker_pool.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <boost/asio/post.hpp>

#include "bench/suite/process_probe.hpp"

namespace bench {

WorkerPool::WorkerPool(std::size_t threads) {
  for (std::size_t i = 0; i < threads; ++i) {
    workers_.push_back(std::make_unique<Worker>());
    Worker& worker = *workers_.back();
    worker.thread = std::thread([&worker] { worker.context.run(); });
  }
}

WorkerPool::~WorkerPool() {
  for (auto& worker : workers_) {
    worker->guard.reset();
    worker->context.stop();
  }
  for (auto& worker : workers_) {
    if (worker->thread.joinable()) worker->thread.join();
  }
}

void WorkerPool::post(std::size_t index, std::function<void()> task) {
  boost::asio::post(workers_[index]->context, std::move(task));
}

bool WorkerPool::run_on_each(const std::function<void(std::size_t)>& task, int timeout_ms) {
  struct Done {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t left = 0;
  };
  // Shared, so that a task which outlasts the timeout can still count down after the caller has
  // returned.
  auto done = std::make_shared<Done>();
  done->left = workers_.size();
  for (std::size_t i = 0; i < workers_.size(); ++i) {
    post(i, [done, task, i] {
      task(i);
      std::lock_guard<std::mutex> lock(done->mutex);
      if (--done->left == 0) done->changed.notify_all();
    });
  }
  // Must not be reached on a worker thread: its own task could not run while it waits here.
  std::unique_lock<std::mutex> lock(done->mutex);
  return done->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return done->left == 0; });
}

std::vector<double> WorkerPool::thread_cpu_seconds() {
  auto seconds = std::make_shared<std::vector<std::atomic<double>>>(workers_.size());
  run_on_each([seconds](std::size_t i) { (*seconds)[i] = bench::thread_cpu_seconds(); });
  std::vector<double> out;
  // Atomic, because a worker that missed the timeout may still store its value now.
  for (const auto& value : *seconds) out.push_back(value.load());
  return out;
}

}  // namespace bench
