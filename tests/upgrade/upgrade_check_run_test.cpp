// The new binary's --upgrade-check as the loop runs it: scripts stand in for
// the binary, and the test's own thread is the loop.

#include "upgrade/upgrade_check_run.hpp"

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "tests/support/net.hpp"
#include "tests/support/wait.hpp"

namespace {

using namespace std::chrono_literals;

// Far above what any case here takes; only a fault reaches it.
constexpr auto decision_timeout = 20s;
// Short, so that a check that does not answer is decided soon.
constexpr std::chrono::milliseconds test_check_timeout{300};
// Jobs the scripts leave behind end by themselves after this long at most,
// should they survive a fault.
constexpr int job_polls = 400;

// True while `pid` names a process that has not ended (a zombie has).
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

class UpgradeCheckRunTest : public ::testing::Test {
protected:
  // An executable script in the test's directory; its path.
  std::string script(const std::string& name, const std::string& body) const {
    const std::string path = dir_.path() + "/" + name;
    std::ofstream(path) << "#!/bin/sh\ncd '" << dir_.path() << "'\n" << body;
    chmod(path.c_str(), 0755);
    return path;
  }
  // A shell loop that waits for `file` in the test's directory, bounded.
  static std::string wait_for_file(const std::string& file) {
    return "i=0; while [ ! -e " + file + " ] && [ $i -lt " + std::to_string(job_polls) +
           " ]; do sleep 0.05; i=$((i+1)); done";
  }
  std::optional<pid_t> job_pid() const {
    const std::string text = test_support::read_text_file(dir_.path() + "/job.pid");
    if (text.empty()) return std::nullopt;
    return static_cast<pid_t>(std::stol(text));
  }

  // Runs the check of `binary` on this thread's loop until it is decided;
  // `tick`, when given, runs every 5 ms meanwhile, with the count of ticks.
  std::optional<upgrade::UpgradeCheckRun::Outcome> run(const std::string& binary,
                                                   std::chrono::milliseconds timeout = upgrade::upgrade_check_timeout,
                                                   const std::function<void(int)>& tick = {}) {
    boost::asio::io_context io_context;
    std::optional<upgrade::UpgradeCheckRun::Outcome> outcome;
    upgrade::UpgradeCheckRun check(io_context, timeout);
    boost::asio::steady_timer ticker(io_context);
    int ticks = 0;
    std::function<void()> arm = [&] {
      ticker.expires_after(5ms);
      ticker.async_wait([&](const boost::system::error_code& error) {
        if (error || outcome) return;
        tick(++ticks);
        arm();
      });
    };
    if (tick) arm();
    check.start(binary, "1", [&](const upgrade::UpgradeCheckRun::Outcome& decided) { outcome = decided; });
    const auto deadline = std::chrono::steady_clock::now() + decision_timeout;
    while (!outcome && std::chrono::steady_clock::now() < deadline) io_context.run_for(10ms);
    EXPECT_EQ(check.running(), !outcome.has_value());
    return outcome;
  }

  test_support::TempDir dir_;
};

TEST_F(UpgradeCheckRunTest, TheAnswerIsTheExitStatusWithTheFirstLineOfWhatItSaid) {
  struct Case {
    const char* name;
    std::string body;
    bool passed;
    std::string why;  // the end of the reason given
  };
  const std::string long_line(200000, 'x');
  const Case cases[] = {
      {"yes", "exit 0\n", true, ""},
      {"no, saying why", "echo 'reads format 7 only' >&2\necho 'second line' >&2\nexit 3\n", false,
       "--upgrade-check 1 exited with status 3: reads format 7 only"},
      {"no, saying nothing", "exit 1\n", false, "--upgrade-check 1 exited with status 1"},
      {"no, without a line's end", "printf 'partial answer' >&2\nexit 2\n", false,
       "exited with status 2: partial answer"},
      {"ended by a signal", "kill -9 $$\n", false, "--upgrade-check 1 was ended by signal 9"},
      // More than a pipe holds: read as it comes, so the check is not held up.
      {"300 kB said, then yes", "head -c 300000 /dev/zero | tr '\\0' x >&2\nexit 0\n", true, ""},
      // Of a long line, the first bytes are quoted.
      {"a long line, then no", "head -c 200000 /dev/zero | tr '\\0' x >&2\nexit 1\n", false,
       "exited with status 1: " + long_line.substr(0, upgrade::max_check_output_bytes)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string binary = script("check", c.body);
    const auto outcome = run(binary);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->passed, c.passed) << outcome->why;
    if (c.passed) {
      EXPECT_EQ(outcome->why, "");
    } else {
      EXPECT_EQ(outcome->why.rfind(binary, 0), 0u) << outcome->why;
      ASSERT_GE(outcome->why.size(), c.why.size());
      EXPECT_EQ(outcome->why.substr(outcome->why.size() - c.why.size()), c.why);
    }
  }
}

TEST_F(UpgradeCheckRunTest, ABinaryThatCannotBeStartedIsDecidedAtOnce) {
  std::optional<upgrade::UpgradeCheckRun::Outcome> outcome;
  boost::asio::io_context io_context;
  upgrade::UpgradeCheckRun check(io_context);
  check.start(dir_.path() + "/missing", "1", [&](const upgrade::UpgradeCheckRun::Outcome& decided) { outcome = decided; });
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->passed);
  EXPECT_EQ(outcome->why, dir_.path() + "/missing can't be started: No such file or directory");
  EXPECT_FALSE(check.running());
}

TEST_F(UpgradeCheckRunTest, AJobLeftBehindHoldingTheOutputNeitherHoldsTheAnswerNorOutlivesIt) {
  // The job keeps the check's standard error open until `release` exists,
  // which nobody creates: the answer must come from the check's exit.
  const std::string binary = script("check", "( " + wait_for_file("release") + " ) &\necho $! > job.pid\nexit 0\n");
  const auto outcome = run(binary);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->passed) << outcome->why;
  const auto job = job_pid();
  ASSERT_TRUE(job);
  // Killed with the check's group.
  EXPECT_TRUE(test_support::wait_until([&] { return !alive(*job); }, 5s));
}

TEST_F(UpgradeCheckRunTest, ACheckThatDoesNotAnswerIsKilledWithItsGroupAtTheTimeout) {
  const std::string binary =
      script("check", "( " + wait_for_file("release") + " ) &\necho $! > job.pid\n" + wait_for_file("release") + "\n");
  const auto outcome = run(binary, test_check_timeout);
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->passed);
  EXPECT_EQ(outcome->why, binary + " --upgrade-check did not answer within 300 ms");
  const auto job = job_pid();
  ASSERT_TRUE(job);
  EXPECT_TRUE(test_support::wait_until([&] { return !alive(*job); }, 5s));
}

TEST_F(UpgradeCheckRunTest, ARefusalWhoseOutputAJobOfAnotherGroupHoldsIsToldAtTheTimeout) {
  // The job left its group, so it is not ours to end; what the check said is quoted all the same.
  // The check ends once the job has left (it names itself then).
  const std::string binary = script("check", "setsid sh -c 'echo $$ > job.pid.new; mv job.pid.new job.pid; " +
                                                 wait_for_file("release") + "' &\n" + wait_for_file("job.pid") +
                                                 "\nprintf 'no' >&2\nexit 4\n");
  const auto outcome = run(binary, test_check_timeout);
  std::ofstream(dir_.path() + "/release") << "";
  if (const auto job = job_pid()) kill(*job, SIGKILL);
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->passed);
  EXPECT_EQ(outcome->why, binary + " --upgrade-check 1 exited with status 4: no");
}

TEST_F(UpgradeCheckRunTest, TheLoopRunsWhileTheCheckDoes) {
  // The check answers only once the loop has ticked 20 times: a loop that
  // waited on it would never get there, and the check would time out.
  const std::string binary = script("check", wait_for_file("go") + "\n[ -e go ] || exit 9\nexit 0\n");
  int ticks_seen = 0;
  const auto outcome = run(binary, upgrade::upgrade_check_timeout, [&](int ticks) {
    ticks_seen = ticks;
    if (ticks == 20) std::ofstream(dir_.path() + "/go") << "";
  });
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->passed) << outcome->why;
  EXPECT_GE(ticks_seen, 20);
}

TEST_F(UpgradeCheckRunTest, ACheckStillRunningIsKilledWithItsGroupWhenTheRunGoes) {
  const std::string binary =
      script("check", "( " + wait_for_file("release") + " ) &\necho $! > job.pid\n" + wait_for_file("release") + "\n");
  boost::asio::io_context io_context;
  bool called = false;
  {
    upgrade::UpgradeCheckRun check(io_context);
    check.start(binary, "1", [&](const upgrade::UpgradeCheckRun::Outcome&) { called = true; });
    ASSERT_TRUE(test_support::wait_until([&] { return job_pid().has_value(); }, 5s));
    EXPECT_TRUE(check.running());
  }
  io_context.run_for(20ms);
  EXPECT_FALSE(called);
  EXPECT_TRUE(test_support::wait_until([&] { return !alive(*job_pid()); }, 5s));
}

}  // namespace
