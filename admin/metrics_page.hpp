#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "network/clock.hpp"

namespace admin {

/// How long a built page of the metrics is reused: every scrape within it
/// is answered with the same text.
constexpr std::chrono::milliseconds metrics_page_interval{100};

/// The exposition text that scrapes are answered from: built by `build` at
/// most once per interval and reused by every scrape within it, so that the
/// loop spends at most ten builds a second on it however fast scrapes come.
/// On the loop thread.
class MetricsPage {
public:
  /// An `interval` of zero builds the text for every scrape.
  explicit MetricsPage(std::function<std::string()> build, std::chrono::milliseconds interval = metrics_page_interval,
                       network::MillisecondsClock clock = network::steady_milliseconds);

  /// The page, built anew when the one held is `interval` old or older.
  const std::string& text();

private:
  std::function<std::string()> build_;
  std::chrono::milliseconds interval_;
  network::MillisecondsClock clock_;
  std::optional<std::int64_t> built_at_ms_;
  std::string text_;
};

}  // namespace admin
