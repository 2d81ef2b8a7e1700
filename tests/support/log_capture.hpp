#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "base/logger.hpp"

namespace test_support {

/// Records every log line written while it lives (from any thread).
class LogCapture {
public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  /// The whole lines so far, each with its time stamp and trailing line feed.
  std::vector<std::string> lines() const;
  /// The messages so far: each line without its time stamp, separator and line feed,
  /// prefix kept ("INFO: Stand-alone Mode").
  std::vector<std::string> messages() const;
  /// How many messages equal `message` exactly (prefix included).
  int count(const std::string& message) const;
  /// Waits until `message` has been seen `times` times or `timeout` passes.
  bool wait_for(const std::string& message, int times = 1,
                std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  void clear();

private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  int handle_;
};

}  // namespace test_support
