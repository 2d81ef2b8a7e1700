#include "app/heap_trim_policy.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr std::size_t kib = 1024;

struct Reading {
  std::int64_t now_ms;
  std::size_t free_bytes;
  bool trims;
};

struct Case {
  const char* name;
  std::vector<Reading> readings;
};

// A policy of 100 KiB freed and at most one trim a second, fed readings in turn.
const Case cases[] = {
    {"a heap that only grows is never trimmed",
     {{0, 10 * kib, false}, {1000, 5 * kib, false}, {2000, 0, false}, {3000, 0, false}}},
    {"freeing the amount trims at once, the first time too",
     {{0, 10 * kib, false}, {1000, 110 * kib, true}}},
    {"just under the amount waits", {{0, 10 * kib, false}, {1000, 110 * kib - 1, false}}},
    // Pages already returned still count as free: a figure that stays high
    // after a trim is no reason for another.
    {"a free figure that stays high after a trim does not trim again",
     {{0, 0, false}, {1000, 500 * kib, true}, {2000, 500 * kib, false}, {60000, 500 * kib, false}}},
    // Reused and freed again: the pages were resident again in between.
    {"the heap used again and freed again trims again",
     {{0, 0, false}, {1000, 500 * kib, true}, {2000, 300 * kib, false}, {3000, 450 * kib, true}}},
    {"the count starts from the lowest figure, not the last",
     {{0, 50 * kib, false}, {100, 0, false}, {200, 60 * kib, false}, {300, 100 * kib, true}}},
    {"a second trim within the interval waits for it",
     {{0, 0, false}, {10, 200 * kib, true}, {20, 0, false}, {500, 200 * kib, false}, {1009, 200 * kib, false},
      {1010, 200 * kib, true}}},
    {"what was freed while a trim waited for the interval still counts",
     {{0, 0, false}, {10, 200 * kib, true}, {20, 0, false}, {30, 150 * kib, false}, {900, 20 * kib, false},
      {1500, 20 * kib, false}, {1600, 120 * kib, true}}},
};

TEST(HeapTrimPolicy, TrimsOnceEnoughWasFreedAndNotMoreOftenThanItsInterval) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app::HeapTrimPolicy policy(100 * kib, 1000);
    for (std::size_t i = 0; i < c.readings.size(); ++i) {
      SCOPED_TRACE(i);
      const Reading& r = c.readings[i];
      EXPECT_EQ(policy.observe(r.now_ms, r.free_bytes), r.trims);
    }
  }
}

TEST(HeapTrimPolicy, ClockReadingsFarFromZeroWork) {
  // A steady clock's readings are arbitrary: large, or negative on some systems.
  for (const std::int64_t start : {std::int64_t{-5'000'000'000}, std::int64_t{0}, std::int64_t{9'000'000'000'000}}) {
    SCOPED_TRACE(start);
    app::HeapTrimPolicy policy(100 * kib, 1000);
    EXPECT_FALSE(policy.observe(start, 0));
    EXPECT_TRUE(policy.observe(start + 1, 200 * kib));
    EXPECT_FALSE(policy.observe(start + 2, 0));
    EXPECT_FALSE(policy.observe(start + 3, 200 * kib));
    EXPECT_TRUE(policy.observe(start + 1001, 200 * kib));
  }
}

}  // namespace
