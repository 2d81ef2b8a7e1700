#include "admin/process_metrics.hpp"

#include <unistd.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

// Fields 3 to 52 of a stat line, with utime 250, stime 50, starttime 1000,
// vsize 4096000 and rss 100 pages.
std::string fields_after_name(const std::string& utime = "250", int last_field = 52) {
  std::string text = " S";
  for (int field = 4; field <= last_field; ++field) {
    std::string value = "0";
    if (field == 14) value = utime;
    if (field == 15) value = "50";
    if (field == 22) value = "1000";
    if (field == 23) value = "4096000";
    if (field == 24) value = "100";
    text += " " + value;
  }
  return text + "\n";
}

TEST(ProcStat, FieldsAreReadAfterTheLastParenthesisOfTheName) {
  struct Case {
    const char* name;
    std::string text;
    bool parsed;
  };
  const Case cases[] = {
      {"plain name", "4242 (ombrelin-server)" + fields_after_name(), true},
      {"name with blanks and parentheses", "4242 (a) b (c) d)" + fields_after_name(), true},
      {"no parenthesis", "4242 ombrelin-server" + fields_after_name(), false},
      {"cut short before rss", "4242 (x)" + fields_after_name("250", 23), false},
      {"a field that is no count", "4242 (x)" + fields_after_name("2x0"), false},
      {"a count past 64 bits", "4242 (x) S 0 0 0 0 0 0 0 0 0 0 99999999999999999999 50 0 0 0 0 0 0 1000 1 1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto metrics = admin::parse_proc_stat(c.text, 100, 4096, 1'700'000'000);
    ASSERT_EQ(metrics.has_value(), c.parsed);
    if (!metrics) continue;
    EXPECT_DOUBLE_EQ(metrics->cpu_seconds, 3.0);
    EXPECT_EQ(metrics->virtual_memory_bytes, 4096000u);
    EXPECT_EQ(metrics->resident_memory_bytes, 100u * 4096u);
    EXPECT_DOUBLE_EQ(metrics->start_time_seconds, 1'700'000'010.0);
  }
}

TEST(ProcStat, BootTimeComesFromTheBtimeLine) {
  EXPECT_EQ(admin::parse_boot_time("cpu  1 2 3\nbtime 1700000000\nprocesses 5\n"), 1'700'000'000u);
  EXPECT_EQ(admin::parse_boot_time("cpu  1 2 3\nprocesses 5\n"), std::nullopt);
  EXPECT_EQ(admin::parse_boot_time("btime x\n"), std::nullopt);
}

TEST(ProcStat, TheRunningProcessHasFiguresThatMakeSense) {
  const auto metrics = admin::read_process_metrics();
  ASSERT_TRUE(metrics.has_value());
  EXPECT_GT(metrics->resident_memory_bytes, 0u);
  EXPECT_GE(metrics->open_fds, 3u);  // standard input, output and error at least
  EXPECT_GE(metrics->max_fds, metrics->open_fds);
  const double now = static_cast<double>(::time(nullptr));
  EXPECT_LE(metrics->start_time_seconds, now + 1);
  EXPECT_GT(metrics->start_time_seconds, now - 3600);
}

}  // namespace
