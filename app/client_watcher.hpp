#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace app {

/// How often a hosted server checks that its hosting client is still there.
constexpr std::chrono::milliseconds client_probe_period{4000};

/// The hosted mode's watcher thread: sleeps a period, probes, and calls
/// `on_client_gone` once when the probe fails, then ends. Its sleep is
/// interruptible, so destroying the watcher stops and joins the thread at
/// once: it never touches what `on_client_gone` refers to after that.
class ClientWatcher {
public:
  using Probe = std::function<bool()>;

  /// Starts the thread. The first probe comes one `period` after this.
  ClientWatcher(std::function<void()> on_client_gone, Probe probe,
                std::chrono::milliseconds period = client_probe_period);
  /// Wakes the thread if it sleeps and joins it; a running probe or call is finished first.
  ~ClientWatcher();
  ClientWatcher(const ClientWatcher&) = delete;
  ClientWatcher& operator=(const ClientWatcher&) = delete;

private:
  void watch();

  std::function<void()> on_client_gone_;
  Probe probe_;
  std::chrono::milliseconds period_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool cancelled_ = false;
  std::thread thread_;
};

}  // namespace app
