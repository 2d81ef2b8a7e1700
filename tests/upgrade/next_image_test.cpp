// The image before's side of a handover with a way back: scripts stand in
// for the new image and answer on the channel as each case says.

#include "upgrade/next_image.hpp"

#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/net.hpp"
#include "tests/support/wait.hpp"

namespace {

using namespace std::chrono_literals;

// Short, so that a child that does not answer is given up on soon.
constexpr std::chrono::milliseconds test_confirm_timeout{400};

// True while `pid` names a process that has not ended (a zombie has).
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

class NextImageTest : public ::testing::Test {
protected:
  // An executable script in the test's directory, with the channel as $c; its path.
  std::string script(const std::string& body) const {
    const std::string path = dir_.path() + "/next";
    std::ofstream(path) << "#!/bin/bash\ncd '" << dir_.path() << "'\nc=$OMBRELIN_UPGRADE_CONTROL_FD\n" << body;
    chmod(path.c_str(), 0755);
    return path;
  }
  std::vector<std::string> environment() const { return {"PATH=/usr/bin:/bin"}; }

  test_support::TempDir dir_;
};

TEST_F(NextImageTest, EachWayAChildFailsIsToldAndTheChildGoesWithItsGroup) {
  struct Case {
    const char* name;
    const char* body;
    const char* why;
  };
  const Case cases[] = {
      {"exits", "exit 3\n", ") exited with status 3 before it confirmed"},
      {"is killed", "kill -KILL $$\n", ") was killed by signal 9 (Killed) before it confirmed"},
      {"refuses", "printf 'refuse no room here\\n' >&$c\nsleep 5\n", ") could not take the room over: no room here"},
      {"says something else", "printf 'hello\\n' >&$c\nsleep 5\n", ") said \"hello\" in place of its confirmation"},
      {"never answers", "sleep 20 & echo $! > job.pid\nwait\n", ") did not confirm within 400 ms"},
      {"closes the channel and lives on", "eval \"exec $c>&-\"\nsleep 5\n", ") did not confirm within 400 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink((dir_.path() + "/job.pid").c_str());
    upgrade::NextImage next;
    std::string error;
    ASSERT_TRUE(next.start(script(c.body), environment(), {}, error)) << error;
    const auto answer = next.await_ready(test_confirm_timeout);
    EXPECT_FALSE(answer.ready);
    EXPECT_NE(answer.why.find("the new image (pid " + std::to_string(next.pid()) + c.why), std::string::npos)
        << answer.why;
    EXPECT_FALSE(alive(next.pid()));
    // What it started in its group goes with it.
    const std::string job = test_support::read_text_file(dir_.path() + "/job.pid");
    if (!job.empty()) {
      EXPECT_TRUE(test_support::wait_until([&] { return !alive(static_cast<pid_t>(std::stol(job))); }, 2s));
    }
  }
}

TEST_F(NextImageTest, AReadyChildGetsTheGoAndTheDescriptorsItWasGiven) {
  // A descriptor of ours that closes on exec, given to the child, and one not given.
  const int given = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int kept_back = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(given, 0);
  ASSERT_GE(kept_back, 0);
  const std::string body = "[ -e /proc/self/fd/" + std::to_string(given) + " ] && echo given > fds\n" +
                           "[ -e /proc/self/fd/" + std::to_string(kept_back) + " ] && echo kept_back >> fds\n" +
                           "printf 'ready\\n' >&$c\nread -r line <&$c\necho \"$line\" > told\n";
  upgrade::NextImage next;
  std::string error;
  ASSERT_TRUE(next.start(script(body), environment(), {given}, error)) << error;
  const auto answer = next.await_ready(5s);
  ASSERT_TRUE(answer.ready) << answer.why;
  ASSERT_TRUE(next.go(error)) << error;
  EXPECT_TRUE(test_support::wait_until([&] { return test_support::read_text_file(dir_.path() + "/told") == "go\n"; },
                                       5s));
  EXPECT_EQ(test_support::read_text_file(dir_.path() + "/fds"), "given\n");
  // Told go, it is its own to end: here it ends by itself, and is reaped.
  EXPECT_EQ(::waitpid(next.pid(), nullptr, 0), next.pid());
  ::close(given);
  ::close(kept_back);
}

}  // namespace
