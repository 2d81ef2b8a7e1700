/*
 * Checks that base::LogBudget lets a set number of lines through per second and sums up the rest
 * in one line, which quotes the last text held back and the count. The tests pass the seconds in,
 * so no case waits on a real clock. A summary comes out at a line of another second, at a tick for
 * a later second or at flush, and LogCapture shows what reached the log, in order.
 */
#include "base/log_budget.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/log_capture.hpp"

namespace {

struct Step {
  std::int64_t second;
  int lines;  // written at that second, numbered on from the previous step
};

// Writes "line N" for every step and returns what reached the log.
std::vector<std::string> run(const std::vector<Step>& steps, bool flush_at_end) {
  test_support::LogCapture log;
  base::LogBudget budget(3);
  // The number also grows for lines held back, so the expected texts show which line a summary
  // quotes.
  int n = 0;
  for (const auto& step : steps) {
    for (int i = 0; i < step.lines; ++i) budget.error("line " + std::to_string(++n), step.second);
  }
  if (flush_at_end) budget.flush();
  return log.messages();
}

TEST(LogBudget, WritesAFewLinesASecondAndSumsUpTheRest) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool flush_at_end;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"within the budget", {{100, 3}}, false, {"ERROR: line 1", "ERROR: line 2", "ERROR: line 3"}},
      {"flood in one second, summed up at the next line",
       {{100, 1000}, {101, 1}},
       false,
       {"ERROR: line 1", "ERROR: line 2", "ERROR: line 3", "ERROR: line 1000 (997 more)", "ERROR: line 1001"}},
      {"summed up when the session ends",
       {{100, 5}},
       true,
       {"ERROR: line 1", "ERROR: line 2", "ERROR: line 3", "ERROR: line 5 (2 more)"}},
      {"each second has its own budget and summary",
       {{100, 4}, {101, 4}, {105, 1}},
       false,
       {"ERROR: line 1", "ERROR: line 2", "ERROR: line 3", "ERROR: line 4 (1 more)", "ERROR: line 5",
        "ERROR: line 6", "ERROR: line 7", "ERROR: line 8 (1 more)", "ERROR: line 9"}},
      {"a clock that goes back starts a new second", {{100, 4}, {99, 1}}, false,
       {"ERROR: line 1", "ERROR: line 2", "ERROR: line 3", "ERROR: line 4 (1 more)", "ERROR: line 5"}},
      {"nothing held back, nothing to sum up", {{100, 2}}, true, {"ERROR: line 1", "ERROR: line 2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.steps, c.flush_at_end), c.expected);
  }
}

TEST(LogBudget, TickSumsUpOnlyOnceTheSecondIsOver) {
  test_support::LogCapture log;
  base::LogBudget budget(1);
  budget.info("a", 7);
  budget.info("b", 7);
  // Second 7 may still bring lines, so this tick writes nothing. The tick at 8 writes the summary
  // and leaves nothing for the one at 9.
  budget.tick(7);
  EXPECT_EQ(log.messages(), std::vector<std::string>{"INFO: a"});
  budget.tick(8);
  budget.tick(9);
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"INFO: a", "INFO: b (1 more)"}));
}

TEST(LogBudget, SummaryKeepsTheLevelOfTheLineHeldBack) {
  test_support::LogCapture log;
  base::LogBudget budget(1);
  // Both levels draw on one budget: the error spends its single line, so the info is held back.
  budget.error("first", 7);
  budget.info("second", 7);
  budget.flush();
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"ERROR: first", "INFO: second (1 more)"}));
}

}  // namespace
