/*
 * Runs small shell scripts through ChildProcess in temporary directories and compares the exit
 * status and the captured output with what is expected. The cases cover the child's surroundings,
 * its inherited descriptors, stopping a whole process group and failures to start. The last test
 * checks wait_until by counting how often it evaluates its condition.
 */
#include <chrono>
#include <cstdlib>
#include <csignal>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/child_process.hpp"
#include "tests/support/net.hpp"
#include "tests/support/wait.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::ChildProcess;
using test_support::TempDir;

// An upper bound, not a delay: wait_exit returns soon after the child ends.
constexpr auto exit_limit = 10s;

/// Runs `script` with /bin/sh in `dir` and waits for it to end; its status and output.
std::pair<std::optional<int>, std::string> run_shell(const TempDir& dir, const std::string& script,
                                                     std::uint64_t descriptor_limit = 0) {
  const std::string output = dir.path() + "/out.txt";
  ChildProcess child({"/bin/sh", "-c", script}, dir.path(), output, descriptor_limit);
  const auto status = child.wait_exit(exit_limit);
  // Read after the wait, so that a script which ended in time has written everything. One that
  // didn't gives an empty status, and the destructor kills it.
  return {status, test_support::read_text_file(output)};
}

TEST(ChildProcess, RunsInItsDirectoryWithItsLimitAndReportsHowItEnded) {
  struct Case {
    const char* name;
    std::string script;
    std::uint64_t descriptor_limit;
    int status;
    std::string output;
  };
  // In the expected output, {dir} stands for the temporary directory, whose path is known only
  // once the case runs.
  const std::vector<Case> cases = {
      {"exit status", "exit 3", 0, 3, ""},
      {"ended by a signal", "kill -TERM $$", 0, 128 + SIGTERM, ""},
      {"standard error goes to the file too", "echo out; echo err >&2", 0, 0, "out\nerr\n"},
      {"working directory", "pwd -P", 0, 0, "{dir}\n"},
      {"descriptor limit", "ulimit -n", 100, 0, "100\n"},
      {"standard input is the pipe, empty once closed", "cat; echo read", 0, 0, "read\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string output = dir.path() + "/out.txt";
    ChildProcess child({"/bin/sh", "-c", c.script}, dir.path(), output, c.descriptor_limit);
    // Without this, cat in the last case would wait for input until exit_limit ran out.
    child.close_input();
    EXPECT_EQ(child.wait_exit(exit_limit), std::optional<int>(c.status));
    std::string expected = c.output;
    // pwd -P prints the path with symbolic links resolved, so the expected path is resolved too.
    // The 5 is the length of "{dir}".
    if (expected.rfind("{dir}", 0) == 0) {
      char* real = ::realpath(dir.path().c_str(), nullptr);
      ASSERT_NE(real, nullptr);
      expected.replace(0, 5, real);
      std::free(real);
    }
    EXPECT_EQ(test_support::read_text_file(output), expected);
    EXPECT_FALSE(child.running());
  }
}

TEST(ChildProcess, KeepsNoneOfTheCallersDescriptors) {
  TempDir dir;
  // A descriptor that exec would keep: no close-on-exec flag.
  const int inherited = ::open("/dev/null", O_RDONLY);
  // Numbers 0 to 2 are replaced by the child's own streams and would prove nothing.
  ASSERT_GT(inherited, 2);
  // The shell expands $$ to its own pid, so the script looks into its own descriptor table.
  const auto [status, output] =
      run_shell(dir, "if [ -e /proc/$$/fd/" + std::to_string(inherited) + " ]; then echo kept; else echo closed; fi");
  ::close(inherited);
  EXPECT_EQ(status, std::optional<int>(0));
  EXPECT_EQ(output, "closed\n");
}

TEST(ChildProcess, StopEndsTheWholeGroupAndWaitIsBounded) {
  TempDir dir;
  const std::string grandchild_file = dir.path() + "/grandchild";
  // The shell stays in wait, so both processes are alive when stop is called; $! is the pid of the
  // sleep.
  ChildProcess child({"/bin/sh", "-c", "sleep 30 & echo $! > grandchild; wait"}, dir.path(), dir.path() + "/out.txt");
  // The redirection creates the file before echo fills it, so existence alone would not be enough
  // to parse a pid.
  ASSERT_TRUE(test_support::wait_until([&] { return !test_support::read_text_file(grandchild_file).empty(); }, 5s));
  const pid_t grandchild = static_cast<pid_t>(std::stol(test_support::read_text_file(grandchild_file)));
  // Membership in the child's group is what lets stop reach a process that ChildProcess never
  // started itself.
  ASSERT_EQ(::getpgid(grandchild), child.pid());
  // Still running: the bounded wait gives up and says so.
  EXPECT_EQ(child.wait_exit(20ms), std::nullopt);
  EXPECT_TRUE(child.running());

  // The shell dies of SIGTERM (15), hence 143; a fallback to SIGKILL would give 137 and fail here.
  EXPECT_EQ(child.stop(), std::optional<int>(128 + SIGTERM));
  EXPECT_FALSE(child.running());
  // The grandchild got the group's SIGTERM; once reaped by whoever adopted it, it is gone.
  EXPECT_TRUE(test_support::wait_until([&] { return ::kill(grandchild, 0) != 0; }, 5s));
}

TEST(ChildProcess, AProgramThatCantBeStartedEndsWith127) {
  TempDir dir;
  ChildProcess child({dir.path() + "/missing-program"}, dir.path(), dir.path() + "/out.txt");
  // The fork succeeds and only the exec fails, so the constructor returns normally and the failure
  // shows as a status.
  EXPECT_EQ(child.wait_exit(exit_limit), std::optional<int>(127));
  // The output file is opened before the fork, so this failure throws instead.
  EXPECT_THROW(ChildProcess({"/bin/true"}, dir.path(), dir.path() + "/no-such-dir/out.txt"), std::runtime_error);
}

TEST(WaitUntil, LooksUntilTheConditionHoldsAndOnceMoreAtTheDeadline) {
  int calls = 0;
  EXPECT_TRUE(test_support::wait_until([&] { return ++calls == 3; }, 5s, 1ms));
  EXPECT_EQ(calls, 3);
  calls = 0;
  // With no time at all the condition is still evaluated once.
  EXPECT_FALSE(test_support::wait_until([&] { return ++calls < 0; }, 0ms));
  EXPECT_EQ(calls, 1);
  calls = 0;
  // A poll interval longer than the timeout still looks at the deadline.
  EXPECT_FALSE(test_support::wait_until([&] { return ++calls < 0; }, 5ms, 1s));
  // One look at the start and one at 5 ms; the one-second interval is cut short.
  EXPECT_EQ(calls, 2);
}

}  // namespace
