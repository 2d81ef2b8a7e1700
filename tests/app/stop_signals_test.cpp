#include "app/stop_signals.hpp"

#include <chrono>
#include <csignal>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace {

// The signal is raised while blocked, as one arriving during start-up would
// be, and must still reach the loop once StopSignals listens.
TEST(StopSignals, ASignalDuringStartUpStopsTheLoopOnce) {
  for (int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal_number);
    app::block_stop_signals();
    ASSERT_EQ(std::raise(signal_number), 0);

    boost::asio::io_context io_context;
    int stops = 0;
    {
      app::StopSignals signals(io_context, [&] {
        ++stops;
        io_context.stop();
      });
      io_context.run_for(std::chrono::seconds(5));
    }
    EXPECT_EQ(stops, 1);
  }
}

TEST(StopSignals, NoSignalNoCall) {
  boost::asio::io_context io_context;
  int stops = 0;
  {
    app::StopSignals signals(io_context, [&] { ++stops; });
    io_context.run_for(std::chrono::milliseconds(20));
  }
  io_context.restart();
  io_context.run_for(std::chrono::milliseconds(20));
  EXPECT_EQ(stops, 0);
}

}  // namespace
