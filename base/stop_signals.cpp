#include "base/stop_signals.hpp"

#include <csignal>
#include <utility>

#include <pthread.h>

namespace base {

namespace {

sigset_t stop_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGUSR1);
  // Its default action ends the process too: it waits, blocked, until StopSignals listens.
  sigaddset(&set, SIGUSR2);
  return set;
}

}  // namespace

void block_stop_signals() {
  const sigset_t set = stop_signal_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

StopSignalsBlocked::StopSignalsBlocked() {
  const sigset_t set = stop_signal_set();
  pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

StopSignalsBlocked::~StopSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

StopSignals::StopSignals(boost::asio::io_context& io_context, std::function<void()> on_stop,
                         std::function<void()> on_reload, std::function<void()> on_reopen,
                         std::function<void()> on_upgrade)
    : signals_(io_context, SIGINT, SIGTERM, SIGHUP),
      on_stop_(std::move(on_stop)),
      on_reload_(std::move(on_reload)),
      on_reopen_(std::move(on_reopen)),
      on_upgrade_(std::move(on_upgrade)) {
  signals_.add(SIGUSR1);
  signals_.add(SIGUSR2);
  do_wait();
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

void StopSignals::do_wait() {
  signals_.async_wait([this](const boost::system::error_code& error, int signal_number) {
    // operation_aborted: we were destroyed; touch nothing of ours.
    if (error) return;
    if (signal_number == SIGHUP || signal_number == SIGUSR1 || signal_number == SIGUSR2) {
      const auto& on_signal =
          signal_number == SIGHUP ? on_reload_ : signal_number == SIGUSR1 ? on_reopen_ : on_upgrade_;
      if (on_signal) on_signal();
      do_wait();
      return;
    }
    // Not armed again: a second stop request stays with asio and changes nothing.
    on_stop_();
  });
}

}  // namespace base
