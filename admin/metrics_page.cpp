#include "admin/metrics_page.hpp"

#include <utility>

namespace admin {

MetricsPage::MetricsPage(std::function<std::string()> build, std::chrono::milliseconds interval,
                         network::MillisecondsClock clock)
    : build_(std::move(build)), interval_(interval), clock_(std::move(clock)) {}

const std::string& MetricsPage::text() {
  const std::int64_t now_ms = clock_().count();
  if (!built_at_ms_ || now_ms - *built_at_ms_ >= interval_.count()) {
    text_ = build_();
    built_at_ms_ = now_ms;
  }
  return text_;
}

}  // namespace admin
