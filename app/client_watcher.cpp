#include "app/client_watcher.hpp"

#include <utility>

#include "base/stop_signals.hpp"

namespace app {

ClientWatcher::ClientWatcher(std::function<void()> on_client_gone, Probe probe,
                             std::chrono::milliseconds period)
    : on_client_gone_(std::move(on_client_gone)), probe_(std::move(probe)), period_(period) {
  // Started last, once every member the thread reads is in place, with the
  // process signals blocked so that only the loop thread ever takes them.
  const base::StopSignalsBlocked blocked;
  thread_ = std::thread([this] { watch(); });
}

ClientWatcher::~ClientWatcher() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void ClientWatcher::watch() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (wake_.wait_for(lock, period_, [this] { return cancelled_; })) return;
    }
    if (!probe_()) {
      on_client_gone_();
      return;
    }
  }
}

}  // namespace app
