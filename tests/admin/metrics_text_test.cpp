#include "admin/metrics_text.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(MetricsText, FamiliesAndSamplesInTheExpositionFormat) {
  admin::MetricsText out;
  out.family("room_sessions", "gauge", "Sessions by state.\nSecond line \\ kept.");
  out.sample(std::uint64_t{3}, {{"state", "login"}});
  out.sample(std::uint64_t{0}, {{"state", "a\"quoted\"\\back\nslash"}, {"kind", "x"}});
  out.family("room_seconds", "histogram", "Times.");
  out.sample(std::uint64_t{2}, {{"le", "+Inf"}}, "_bucket");
  out.sample(0.25, {}, "_sum");
  EXPECT_EQ(out.text(),
            "# HELP room_sessions Sessions by state.\\nSecond line \\\\ kept.\n"
            "# TYPE room_sessions gauge\n"
            "room_sessions{state=\"login\"} 3\n"
            "room_sessions{state=\"a\\\"quoted\\\"\\\\back\\nslash\",kind=\"x\"} 0\n"
            "# HELP room_seconds Times.\n"
            "# TYPE room_seconds histogram\n"
            "room_seconds_bucket{le=\"+Inf\"} 2\n"
            "room_seconds_sum 0.25\n");
}

TEST(MetricsText, FloatsAreWrittenShortestAndReadBackTheSame) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {0, "0"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {20, "20"},
      {1e21, "1e+21"},
      {-2.5, "-2.5"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(admin::metric_value_text(c.value), c.text);
  }
}

}  // namespace
