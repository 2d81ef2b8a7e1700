#include "app/stop_signals.hpp"

#include <csignal>
#include <utility>

#include <pthread.h>

namespace app {

namespace {

sigset_t stop_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void block_stop_signals() {
  const sigset_t set = stop_signal_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

StopSignals::StopSignals(boost::asio::io_context& io_context, std::function<void()> on_stop)
    : signals_(io_context, SIGINT, SIGTERM), on_stop_(std::move(on_stop)) {
  signals_.async_wait([this](const boost::system::error_code& error, int) {
    // operation_aborted: we were destroyed before any signal came.
    if (!error) on_stop_();
  });
  // Only the calling (loop) thread takes the signals from here on; every
  // other thread keeps them blocked.
  const sigset_t set = stop_signal_set();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

StopSignals::~StopSignals() {
  // Block again before asio restores the default disposition, so a late
  // signal stays pending instead of killing the process mid-teardown.
  const sigset_t set = stop_signal_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  boost::system::error_code ignored;
  signals_.cancel(ignored);
  signals_.clear(ignored);
}

}  // namespace app
