#include "network/period_bucket.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(PeriodBucket, BurstThenOnePerPeriod) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> takes;  // seconds at which one token is asked for
    std::string expected;             // 'y' granted, 'n' refused, one per take
  };
  // A bucket of 3 tokens that earns one every 5 s, made full at second 100.
  const Case cases[] = {
      {"burst of three, fourth refused", {100, 100, 100, 100}, "yyyn"},
      {"one token back after a whole period", {100, 100, 100, 104, 105, 105}, "yyynyn"},
      {"refills to the burst, never beyond", {100, 100, 100, 200, 200, 200, 200}, "yyyyyyn"},
      {"a full bucket earns nothing while it waits", {150, 150, 150, 154, 155}, "yyyny"},
      {"earned tokens keep their remainder", {100, 100, 100, 107, 110, 110}, "yyyyyn"},
      {"a clock that goes back refills nothing", {100, 100, 100, 50, 54, 55}, "yyynny"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    network::PeriodBucket bucket(3, 5, 100);
    std::string granted;
    for (const auto t : c.takes) granted += bucket.take(t) ? 'y' : 'n';
    EXPECT_EQ(granted, c.expected);
  }
}

}  // namespace
