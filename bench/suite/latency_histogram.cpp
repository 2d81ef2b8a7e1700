/*
 * Counts latencies in buckets and reads percentiles back from the counts. Three ranges have evenly
 * wide buckets of their own, and one last bucket takes everything from coarse_limit_us up.
 * bucket_of and upper_edge_us must split the ranges alike, or percentiles would be reported from
 * the wrong place.
 */
#include "bench/suite/latency_histogram.hpp"

#include <algorithm>
#include <cmath>

namespace bench {

std::size_t LatencyHistogram::bucket_of(std::int64_t microseconds) {
  // A negative latency is counted as 0.
  const std::int64_t us = std::max<std::int64_t>(0, microseconds);
  if (us < fine_limit_us) return static_cast<std::size_t>(us);
  if (us < medium_limit_us) return fine_buckets + static_cast<std::size_t>((us - fine_limit_us) / medium_step_us);
  if (us < coarse_limit_us) {
    return fine_buckets + medium_buckets + static_cast<std::size_t>((us - medium_limit_us) / coarse_step_us);
  }
  return bucket_count - 1;
}

std::int64_t LatencyHistogram::upper_edge_us(std::size_t bucket) {
  // The edge is exclusive: a sample of 7 us falls in bucket 7, whose edge is 8.
  if (bucket < fine_buckets) return static_cast<std::int64_t>(bucket) + 1;
  bucket -= fine_buckets;
  if (bucket < medium_buckets) return fine_limit_us + (static_cast<std::int64_t>(bucket) + 1) * medium_step_us;
  bucket -= medium_buckets;
  if (bucket < coarse_buckets) return medium_limit_us + (static_cast<std::int64_t>(bucket) + 1) * coarse_step_us;
  return coarse_limit_us;
}

void LatencyHistogram::record(std::int64_t microseconds) {
  ++counts_[bucket_of(microseconds)];
  ++count_;
  max_us_ = std::max(max_us_, microseconds);
}

void LatencyHistogram::merge(const LatencyHistogram& other) {
  for (std::size_t i = 0; i < bucket_count; ++i) counts_[i] += other.counts_[i];
  count_ += other.count_;
  max_us_ = std::max(max_us_, other.max_us_);
}

std::int64_t LatencyHistogram::percentile_us(double fraction) const {
  if (count_ == 0) return 0;
  // Rounding up gives the rank of the wanted sample: 0.95 of 10 samples is 9.5, so the tenth. A
  // fraction of 0 is raised to rank 1 below.
  const auto wanted = static_cast<std::uint64_t>(std::ceil(std::clamp(fraction, 0.0, 1.0) * static_cast<double>(count_)));
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < bucket_count; ++i) {
    seen += counts_[i];
    if (seen < std::max<std::uint64_t>(wanted, 1)) continue;
    // The last bucket has no upper edge of its own: its samples are known by the largest.
    if (i == bucket_count - 1) return max_us_;
    // The edge is capped by the largest sample, so samples all of 7 us give 7 and not 8; if all
    // are 0, the result is 1.
    return std::min(upper_edge_us(i), std::max<std::int64_t>(max_us_, 1));
  }
  return max_us_;
}

}  // namespace bench
