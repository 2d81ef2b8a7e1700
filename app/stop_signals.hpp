#pragma once

#include <functional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

namespace app {

/// Blocks SIGINT and SIGTERM in the calling thread, so that every thread
/// started after this inherits the block and a stop request is never lost
/// before StopSignals is listening. Call first thing in main.
void block_stop_signals();

/// Turns SIGINT and SIGTERM into one call of `on_stop` on the loop of
/// `io_context`, so that ending the process from outside takes the ordinary
/// stop and teardown. Only the asio signal machinery runs in the signal
/// handler itself, which is async-signal-safe.
class StopSignals {
public:
  /// Listens from now on; signals that arrived while they were blocked are
  /// delivered once the calling thread's block is lifted.
  StopSignals(boost::asio::io_context& io_context, std::function<void()> on_stop);
  /// Stops listening and restores the default dispositions.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

private:
  boost::asio::signal_set signals_;
  std::function<void()> on_stop_;
};

}  // namespace app
