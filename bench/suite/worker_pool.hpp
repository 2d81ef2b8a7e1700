#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace bench {

/// A few threads, each running its own io_context, so that each drives many
/// connections and no connection is touched by two threads. The generator's
/// main thread only posts work and reads counters.
class WorkerPool {
public:
  explicit WorkerPool(std::size_t threads);
  /// Stops every context and joins every thread.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  std::size_t size() const { return workers_.size(); }
  boost::asio::io_context& context(std::size_t index) { return workers_[index]->context; }
  /// Runs `task` on worker `index`'s thread.
  void post(std::size_t index, std::function<void()> task);
  /// Runs `task(index)` on every worker and waits for all of them, at most
  /// `timeout_ms`; false when one did not finish in time.
  bool run_on_each(const std::function<void(std::size_t)>& task, int timeout_ms = 10000);
  /// CPU time each worker thread has used so far (asked on the thread itself).
  std::vector<double> thread_cpu_seconds();

private:
  struct Worker {
    boost::asio::io_context context{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{context.get_executor()};
    std::thread thread;
  };
  std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace bench
