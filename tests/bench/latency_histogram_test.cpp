/*
 * Feeds microsecond samples into histograms through record and reads them back as count,
 * percentile_us and max_us. Percentiles are held to a range that starts at the sample and widens
 * for larger values, since a bucket keeps less detail the further up it lies. Merging is compared
 * with one histogram that took both sets of samples.
 */
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "bench/suite/latency_histogram.hpp"

namespace {

using bench::LatencyHistogram;

TEST(LatencyHistogram, PercentilesKeepTheResolutionOfTheirRange) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> samples_us;
    double fraction;
    std::int64_t low_us;
    std::int64_t high_us;
  };
  std::vector<std::int64_t> one_to_thousand;
  for (std::int64_t i = 1; i <= 1000; ++i) one_to_thousand.push_back(i);
  // Of 1000 samples 990 are fast, so p99 falls on rank 0.99 * 1000 = 990, the last fast one, and
  // must stay near 50. Only a larger fraction such as 1.0 reaches the tail.
  std::vector<std::int64_t> mostly_fast(990, 50);
  for (int i = 0; i < 10; ++i) mostly_fast.push_back(250'000);
  const std::vector<Case> cases = {
      {"median of 1..1000", one_to_thousand, 0.5, 500, 501},
      {"p99 of 1..1000", one_to_thousand, 0.99, 990, 991},
      {"p99 below a slow tail", mostly_fast, 0.99, 50, 51},
      {"max of a slow tail", mostly_fast, 1.0, 250'000, 250'100},
      {"medium range", {12'345}, 0.5, 12'345, 12'400},
      {"coarse range", {5'000'000}, 0.5, 5'000'000, 5'010'000},
      {"beyond the last bucket is its max", {200'000'000}, 0.5, 200'000'000, 200'000'000},
      {"negative counts as zero", {-5}, 0.5, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LatencyHistogram histogram;
    for (const auto sample : c.samples_us) histogram.record(sample);
    EXPECT_EQ(histogram.count(), c.samples_us.size());
    const auto value = histogram.percentile_us(c.fraction);
    EXPECT_GE(value, c.low_us);
    EXPECT_LE(value, c.high_us);
  }
}

TEST(LatencyHistogram, MergingEqualsRecordingEverythingInOne) {
  LatencyHistogram first;
  LatencyHistogram second;
  LatencyHistogram both;
  // The two sets don't overlap: first ends at 499 * 3 = 1497 and second runs from 20'000 to
  // 23'493, so the merged maximum must come from second.
  for (std::int64_t i = 0; i < 500; ++i) {
    first.record(i * 3);
    both.record(i * 3);
    second.record(20'000 + i * 7);
    both.record(20'000 + i * 7);
  }
  first.merge(second);
  EXPECT_EQ(first.count(), both.count());
  EXPECT_EQ(first.max_us(), both.max_us());
  for (const double fraction : {0.1, 0.5, 0.9, 0.99}) {
    SCOPED_TRACE(fraction);
    EXPECT_EQ(first.percentile_us(fraction), both.percentile_us(fraction));
  }
  // With no samples a percentile is 0.
  EXPECT_EQ(LatencyHistogram().percentile_us(0.5), 0);
}

}  // namespace
