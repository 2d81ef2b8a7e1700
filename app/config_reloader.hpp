#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "base/config.hpp"

namespace app {

/// Re-reads the configuration off the network loop, so that reading and
/// parsing a large file never holds up the players: request() wakes a worker
/// thread that calls `read`, and the result reaches `apply` on the loop
/// through post. Requests that come while a read runs are folded into one
/// more read after it, so the last request always sees the file as it is
/// after that request. request() and `apply` run on the loop thread.
class ConfigReloader {
public:
  using Read = std::function<base::Config()>;
  using Apply = std::function<void(const base::Config&)>;

  /// Starts the worker, with the process signals blocked in it.
  ConfigReloader(boost::asio::io_context& loop, Read read, Apply apply);
  /// Stops and joins the worker after the read it runs, if any; a result
  /// not yet applied is dropped, and `apply` is never called after this.
  ~ConfigReloader();
  ConfigReloader(const ConfigReloader&) = delete;
  ConfigReloader& operator=(const ConfigReloader&) = delete;

  /// Asks for a re-read; returns at once.
  void request();

private:
  void work();

  boost::asio::io_context& loop_;
  Read read_;
  // Shared with the handlers posted to the loop, which call it only while it is set.
  std::shared_ptr<Apply> apply_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool requested_ = false;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace app
