#include "base/stop_signals.hpp"

#include <chrono>
#include <csignal>
#include <functional>
#include <thread>

#include <pthread.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

namespace {

// The signal is raised while blocked, as one arriving during start-up would
// be, and must still reach the loop once StopSignals listens.
TEST(StopSignals, ASignalDuringStartUpStopsTheLoopOnce) {
  for (int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal_number);
    base::block_stop_signals();
    ASSERT_EQ(std::raise(signal_number), 0);

    boost::asio::io_context io_context;
    int stops = 0;
    {
      base::StopSignals signals(io_context, [&] {
        ++stops;
        io_context.stop();
      });
      io_context.run_for(std::chrono::seconds(5));
    }
    EXPECT_EQ(stops, 1);
  }
}

TEST(StopSignals, EverySighupReloadsAndTheServerKeepsListening) {
  base::block_stop_signals();
  boost::asio::io_context io_context;
  int reloads = 0;
  int stops = 0;
  {
    base::StopSignals signals(
        io_context,
        [&] {
          ++stops;
          io_context.stop();
        },
        [&] {
          // Each reload asks for the next signal, so the test goes on
          // without waiting on a clock.
          if (++reloads < 3) {
            std::raise(SIGHUP);
          } else {
            std::raise(SIGTERM);
          }
        });
    ASSERT_EQ(std::raise(SIGHUP), 0);
    io_context.run_for(std::chrono::seconds(5));
  }
  EXPECT_EQ(reloads, 3);
  EXPECT_EQ(stops, 1);
}

TEST(StopSignals, EverySigusr1ReopensAndNoneEndsTheProcess) {
  // Without a reopen function SIGUSR1 is still taken: by default it would end the process.
  struct Case {
    const char* name;
    bool with_reopen;
    int reopens;
  };
  const Case cases[] = {{"with a reopen function", true, 2}, {"without one", false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::block_stop_signals();
    boost::asio::io_context io_context;
    int reopens = 0;
    int reloads = 0;
    int stops = 0;
    {
      std::function<void()> on_reopen;
      if (c.with_reopen) {
        on_reopen = [&] { std::raise(++reopens < 2 ? SIGUSR1 : SIGTERM); };
      }
      base::StopSignals signals(
          io_context,
          [&] {
            ++stops;
            io_context.stop();
          },
          [&] { ++reloads; }, on_reopen);
      ASSERT_EQ(std::raise(SIGUSR1), 0);
      if (!c.with_reopen) {
        // Once the first SIGUSR1 was taken, the stop follows it.
        boost::asio::post(io_context, [] { std::raise(SIGTERM); });
      }
      io_context.run_for(std::chrono::seconds(5));
    }
    EXPECT_EQ(c.reopens, reopens);
    EXPECT_EQ(0, reloads);
    EXPECT_EQ(1, stops);
  }
}

// Whether `signal_number` is blocked in a thread started now.
bool blocked_in_new_thread(int signal_number) {
  bool blocked = false;
  std::thread([&] {
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    blocked = sigismember(&mask, signal_number) == 1;
  }).join();
  return blocked;
}

TEST(StopSignalsBlocked, ThreadsStartedInTheScopeNeverTakeTheSignals) {
  // The loop thread's mask lets the signals through once StopSignals listens.
  sigset_t open_set;
  sigemptyset(&open_set);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&open_set, signal_number);
  pthread_sigmask(SIG_UNBLOCK, &open_set, nullptr);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    EXPECT_FALSE(blocked_in_new_thread(signal_number));
    {
      const base::StopSignalsBlocked blocked;
      EXPECT_TRUE(blocked_in_new_thread(signal_number));
    }
    EXPECT_FALSE(blocked_in_new_thread(signal_number)) << "the previous mask is back";
  }
  base::block_stop_signals();
}

TEST(StopSignals, NoSignalNoCall) {
  boost::asio::io_context io_context;
  int stops = 0;
  {
    base::StopSignals signals(io_context, [&] { ++stops; });
    io_context.run_for(std::chrono::milliseconds(20));
  }
  io_context.restart();
  io_context.run_for(std::chrono::milliseconds(20));
  EXPECT_EQ(stops, 0);
}

}  // namespace
