#pragma once

#include <functional>

#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

namespace base {

/// Blocks SIGINT, SIGTERM, SIGHUP, SIGUSR1 and SIGUSR2 in the calling thread, so that every
/// thread started after this inherits the block and a request is never lost
/// (or taken by a thread that can't act on it) before StopSignals listens.
/// Call first thing in main.
void block_stop_signals();

/// Blocks the same signals in the calling thread while it lives and
/// restores the thread's previous mask afterwards. A thread started inside
/// the scope has them blocked from its first instruction: wrap the start of
/// every thread that is not the loop's, so that none of them ever takes a
/// signal whose disposition asio restores to the default during teardown.
class StopSignalsBlocked {
public:
  StopSignalsBlocked();
  ~StopSignalsBlocked();
  StopSignalsBlocked(const StopSignalsBlocked&) = delete;
  StopSignalsBlocked& operator=(const StopSignalsBlocked&) = delete;

private:
  sigset_t previous_;
};

/// Turns SIGINT and SIGTERM into one call of `on_stop`, every SIGHUP into a
/// call of `on_reload` and every SIGUSR1 into a call of `on_reopen` (the
/// log's), on the loop of `io_context`, so that ending the
/// process from outside takes the ordinary stop and teardown. Only the asio
/// signal machinery runs in the signal handler itself, which is
/// async-signal-safe.
class StopSignals {
public:
  /// Listens from now on; signals that arrived while they were blocked are
  /// delivered once the calling thread's block is lifted. Without
  /// `on_reload` or `on_reopen`, SIGHUP or SIGUSR1 is taken and does nothing
  /// (SIGUSR1 would otherwise end the process). Every SIGUSR2 is a call of
  /// `on_upgrade` (the upgrade in place), or nothing without one.
  StopSignals(boost::asio::io_context& io_context, std::function<void()> on_stop,
              std::function<void()> on_reload = {}, std::function<void()> on_reopen = {},
              std::function<void()> on_upgrade = {});
  /// Blocks the signals in the calling thread again, stops listening and
  /// restores the default dispositions; a later signal stays pending.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

private:
  void do_wait();

  boost::asio::signal_set signals_;
  std::function<void()> on_stop_;
  std::function<void()> on_reload_;
  std::function<void()> on_reopen_;
  std::function<void()> on_upgrade_;
};

}  // namespace base
