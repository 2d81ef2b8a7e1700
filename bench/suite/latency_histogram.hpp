#pragma once

#include <array>
#include <cstdint>

namespace bench {

/// Counts of latencies in microseconds: 1 us resolution below 10 ms, 100 us
/// below 1 s, 10 ms up to 100 s, everything longer in the last bucket. Fixed
/// size, so a long run costs no more memory than a short one. One per thread;
/// merged after the threads have stopped.
class LatencyHistogram {
public:
  void record(std::int64_t microseconds);
  void merge(const LatencyHistogram& other);
  std::uint64_t count() const { return count_; }
  /// The smallest latency that `fraction` (0..1) of the samples do not exceed,
  /// in microseconds (the bucket's upper edge); 0 without samples.
  std::int64_t percentile_us(double fraction) const;
  std::int64_t max_us() const { return max_us_; }

private:
  static constexpr std::int64_t fine_limit_us = 10'000;
  static constexpr std::int64_t medium_limit_us = 1'000'000;
  static constexpr std::int64_t coarse_limit_us = 100'000'000;
  static constexpr std::int64_t medium_step_us = 100;
  static constexpr std::int64_t coarse_step_us = 10'000;
  static constexpr std::size_t fine_buckets = fine_limit_us;
  static constexpr std::size_t medium_buckets = (medium_limit_us - fine_limit_us) / medium_step_us;
  static constexpr std::size_t coarse_buckets = (coarse_limit_us - medium_limit_us) / coarse_step_us;
  static constexpr std::size_t bucket_count = fine_buckets + medium_buckets + coarse_buckets + 1;

  static std::size_t bucket_of(std::int64_t microseconds);
  static std::int64_t upper_edge_us(std::size_t bucket);

  std::array<std::uint64_t, bucket_count> counts_{};
  std::uint64_t count_ = 0;
  std::int64_t max_us_ = 0;
};

}  // namespace bench
