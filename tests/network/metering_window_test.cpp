#include "network/metering_window.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include <gtest/gtest.h>

namespace {

using network::MeteringWindow;

TEST(MeteringWindow, AgesOnceThirtySecondsOld) {
  struct Case {
    const char* name;
    std::int64_t count_before;
    std::int64_t added;
    std::int64_t elapsed;
    std::int64_t count_after;
    std::int64_t start_after;  // relative to the time of the addition
  };
  const Case cases[] = {
      {"example: 90 then 11 after 40 s", 90, 11, 40, 50, -20},
      {"29 s is not yet aged", 90, 11, 29, 101, -29},
      {"exactly 30 s ages", 90, 10, 30, 50, -15},
      {"odd elapsed: half of it rounded down", 0, 7, 31, 3, -15},
      {"odd count rounds toward zero", 0, 101, 30, 50, -15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t start = 1000;
    MeteringWindow window(start);
    if (c.count_before > 0) window.add(c.count_before, start);
    window.add(c.added, start + c.elapsed);
    EXPECT_EQ(window.bytes(), c.count_after);
    EXPECT_EQ(window.start_seconds(), start + c.elapsed + c.start_after);
  }
}

TEST(MeteringWindow, SteadyTrafficKeepsTheWindowBetween15And30Seconds) {
  MeteringWindow window(0);
  for (std::int64_t t = 1; t <= 600; ++t) {
    window.add(100, t);
    const auto length = t - window.start_seconds();
    if (t >= 30) {
      EXPECT_GE(length, 15) << t;
    }
    EXPECT_LT(length, 30) << t;
  }
  // About 100 bytes per second, measured over the recent window.
  EXPECT_NEAR(window.rate(600), 100.0, 10.0);
}

TEST(MeteringWindow, RateIsBytesPerWholeSecondAndNeverInfinite) {
  MeteringWindow window(100);
  EXPECT_EQ(window.rate(100), 0.0);  // nothing over no time: zero, not NaN
  window.add(220, 100);
  EXPECT_EQ(window.rate(100), 220.0);  // under one second counts as one
  EXPECT_DOUBLE_EQ(window.rate(103), 220.0 / 3.0);
  EXPECT_FALSE(std::isinf(window.rate(99)));  // a clock that went back
  window.reset_count();
  EXPECT_EQ(window.bytes(), 0);
  EXPECT_EQ(window.start_seconds(), 100);
}

TEST(MeteringWindow, RateBelowAnswersAsTheQuotientDoes) {
  // The product must agree with the quotient exactly where they are closest:
  // a count one short of, at, and one past limit x elapsed, for limits and
  // windows of every size, and for windows too old for the product.
  const std::int32_t limits[] = {0, 1, 3, 999999, 2147483647, -5};
  const std::int64_t elapsed_values[] = {0, 1, 7, 29, 1000, (std::int64_t{1} << 21) - 1, std::int64_t{1} << 21,
                                         std::int64_t{1} << 30};
  for (const std::int32_t limit : limits) {
    for (const std::int64_t elapsed : elapsed_values) {
      const std::int64_t whole = static_cast<std::int64_t>(limit) * std::max<std::int64_t>(elapsed, 1);
      for (const std::int64_t count : {whole - 1, whole, whole + 1, std::int64_t{0}, std::int64_t{1} << 40}) {
        if (count < 0) continue;
        SCOPED_TRACE("limit " + std::to_string(limit) + " elapsed " + std::to_string(elapsed) + " count " +
                     std::to_string(count));
        MeteringWindow window(0);
        window.restore(count, 0);
        EXPECT_EQ(window.rate_below(limit, elapsed), window.rate(elapsed) < static_cast<double>(limit));
      }
    }
  }
}

}  // namespace
