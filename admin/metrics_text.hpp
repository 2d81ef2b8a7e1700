#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace admin {

/// The labels of one sample, in the order written: {{"state", "login"}}.
using MetricLabels = std::vector<std::pair<std::string, std::string>>;

/// Builds a text in the Prometheus exposition format (version 0.0.4): each
/// family's HELP and TYPE lines, then its samples, one per line, every line
/// ending with a line feed. Label values are escaped as the format asks.
class MetricsText {
public:
  /// Starts a family: `type` is "counter", "gauge" or "histogram".
  void family(const std::string& name, const std::string& type, const std::string& help);
  /// One sample of the family begun last, or of `suffix`ed name (a
  /// histogram's "_bucket", "_sum", "_count").
  void sample(double value, const MetricLabels& labels = {}, const std::string& suffix = "");
  void sample(std::uint64_t value, const MetricLabels& labels = {}, const std::string& suffix = "");
  /// The text built so far.
  const std::string& text() const { return text_; }

private:
  void sample_text(const std::string& value, const MetricLabels& labels, const std::string& suffix);

  std::string text_;
  std::string name_;
};

/// `value` as the exposition writes a float: shortest round-tripping decimal,
/// "+Inf", "-Inf" or "NaN".
std::string metric_value_text(double value);

}  // namespace admin
