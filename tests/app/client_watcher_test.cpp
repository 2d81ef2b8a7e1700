#include "app/client_watcher.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// Waits, bounded, until `done` holds.
template <typename Predicate>
bool eventually(Predicate done, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(ClientWatcher, CallsOnceWhenTheProbeFailsAndProbesNoMore) {
  std::atomic<int> probes{0};
  std::atomic<int> stops{0};
  {
    app::ClientWatcher watcher([&] { ++stops; }, [&] { return ++probes < 3; }, 1ms);
    ASSERT_TRUE(eventually([&] { return stops.load() == 1; }));
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(stops.load(), 1);
  EXPECT_EQ(probes.load(), 3);
}

TEST(ClientWatcher, OnlyTheStateAtProbeTimeCounts) {
  // There, there, gone for a moment between probes (never seen), there, gone.
  std::atomic<int> probes{0};
  std::atomic<int> stops{0};
  app::ClientWatcher watcher([&] { ++stops; }, [&] { return ++probes < 5; }, 1ms);
  ASSERT_TRUE(eventually([&] { return stops.load() == 1; }));
  EXPECT_EQ(probes.load(), 5);
}

TEST(ClientWatcher, SleepsThePeriodBeforeTheFirstProbe) {
  std::atomic<int> probes{0};
  app::ClientWatcher watcher([] {}, [&] { ++probes; return true; }, 1h);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(probes.load(), 0);
}

TEST(ClientWatcher, DestructionWakesTheSleepingThreadAndNeverCallsAfterwards) {
  std::atomic<int> stops{0};
  const auto started = std::chrono::steady_clock::now();
  {
    app::ClientWatcher watcher([&] { ++stops; }, [] { return false; }, 1h);
  }
  // A sleeping watcher must not hold up the teardown by its period.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(stops.load(), 0);
}

TEST(ClientWatcher, DestructionWaitsForACallInProgress) {
  std::atomic<bool> inside{false};
  std::atomic<bool> finished{false};
  {
    app::ClientWatcher watcher(
        [&] {
          inside = true;
          std::this_thread::sleep_for(50ms);
          finished = true;
        },
        [] { return false; }, 1ms);
    ASSERT_TRUE(eventually([&] { return inside.load(); }));
  }
  // What the call uses (the server, in main) may be destroyed right after the watcher.
  EXPECT_TRUE(finished.load());
}

TEST(ClientWatcher, DefaultPeriodIsFourSeconds) {
  EXPECT_EQ(app::client_probe_period, 4000ms);
}

}  // namespace
