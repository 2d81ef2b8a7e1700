// The server binary as an operator's tools meet it: printing actions whose
// output can't be written or isn't read, a config.json that is no file, a
// room named by --dir, the log under logrotate (SIGUSR1, the file's mode)
// and under the journal (priority prefixes). Every test here runs alone
// (RESOURCE_LOCK), because the hosting object's name is global to the machine.

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "base/shared_memory_probe.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/server_dir.hpp"
#include "tests/support/server_start.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::ChildProcess;
using test_support::ServerDir;

constexpr auto start_timeout = 60s;
constexpr auto exit_timeout = 30s;

std::unique_ptr<ChildProcess> start_server(const std::string& directory, const std::vector<std::string>& arguments,
                                           const std::string& output_path) {
  return test_support::start_server(OMBRELIN_SERVER_BINARY, directory, output_path, arguments);
}

std::string listening_line(const ServerDir& dir) {
  return "INFO: Listening on 0.0.0.0:" + std::to_string(dir.port()) + " (TCP and UDP)";
}

std::vector<std::string> log_files(const ServerDir& dir) {
  std::vector<std::string> files;
  boost::system::error_code error;
  for (boost::filesystem::directory_iterator it(dir.path() + "/log", error), end; !error && it != end;
       it.increment(error)) {
    files.push_back(it->path().string());
  }
  return files;
}

class RoomOperation : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_FALSE(base::probe_client())
        << "a KAV_SERVER_WITH_CLIENT object exists on this machine; these tests need it absent";
  }
};

TEST_F(RoomOperation, APrintingActionWhoseOutputCantBeWrittenFails) {
  const std::vector<std::vector<std::string>> invocations = {{"--help"}, {"--help-config"}, {"-V"}, {"--check"}};
  for (const auto& arguments : invocations) {
    SCOPED_TRACE(arguments[0]);
    ServerDir dir;
    auto process = start_server(dir.path(), arguments, "/dev/full");
    EXPECT_EQ(process->wait_exit(exit_timeout), std::optional<int>(1));
  }
}

TEST_F(RoomOperation, CheckRefusesAConfigThatIsNoFileWithoutBlocking) {
  struct Case {
    const char* name;
    void (*make)(const std::string& path);
    std::string cause;
  };
  const Case cases[] = {
      {"a FIFO nobody writes", [](const std::string& path) { ASSERT_EQ(0, ::mkfifo(path.c_str(), 0600)); },
       "not a regular file; not read"},
      {"a link to a device that never ends",
       [](const std::string& path) { ASSERT_EQ(0, ::symlink("/dev/urandom", path.c_str())); },
       "not a regular file; not read"},
      {"a directory", [](const std::string& path) { ASSERT_EQ(0, ::mkdir(path.c_str(), 0700)); }, "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerDir dir;
    const std::string path = dir.path() + "/config.json";
    ::unlink(path.c_str());
    c.make(path);
    auto process = start_server(dir.path(), {"--check"}, dir.output_path());
    EXPECT_EQ(process->wait_exit(exit_timeout), std::optional<int>(1));
    const std::string output = test_support::read_text_file(dir.output_path());
    EXPECT_NE(output.find("problem: ./config.json: " + c.cause + "\n"), std::string::npos) << output;
  }
}

// Waits until `pid` sleeps in a write to a full pipe, as far as the kernel says.
bool waits_in_pipe_write(pid_t pid) {
  return test_support::wait_until(
      [pid] {
        return test_support::read_text_file("/proc/" + std::to_string(pid) + "/wchan").find("pipe_write") !=
               std::string::npos;
      },
      10s);
}

TEST_F(RoomOperation, APrintingActionThatNobodyReadsEndsOnSigtermAndSigint) {
  // Standard output is a full pipe that nobody reads: the help text blocks
  // in its write, and a stop signal must still end the process.
  for (const int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal_number);
    int output[2];
    ASSERT_EQ(0, ::pipe2(output, O_CLOEXEC | O_NONBLOCK));
    const std::string filler(4096, 'x');
    for (int i = 0; i < 1024 && ::write(output[1], filler.data(), filler.size()) > 0; ++i) {
    }
    ::fcntl(output[1], F_SETFL, 0);  // the child's writes block
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::dup2(output[1], STDOUT_FILENO);
      ::dup2(output[1], STDERR_FILENO);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execl(OMBRELIN_SERVER_BINARY, OMBRELIN_SERVER_BINARY, "--help", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(output[1]);
    // Not fatal when the kernel names the wait otherwise: the signal is sent anyway.
    EXPECT_TRUE(waits_in_pipe_write(pid));
    ::kill(pid, signal_number);
    int status = 0;
    const bool ended = test_support::wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 10s);
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    ::close(output[0]);
    EXPECT_TRUE(ended) << "the signal did not end it";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << status;
  }
}

TEST_F(RoomOperation, DirRunsAndChecksTheRoomInThatDirectory) {
  ServerDir room;
  test_support::TempDir elsewhere;
  const std::string output = elsewhere.path() + "/output.txt";
  {
    auto check = start_server(elsewhere.path(), {"--dir", room.path(), "--check"}, output);
    EXPECT_EQ(check->wait_exit(exit_timeout), std::optional<int>(0));
    const std::string text = test_support::read_text_file(output);
    EXPECT_NE(text.find("port: " + std::to_string(room.port()) + "\n"), std::string::npos) << text;
  }
  auto server = start_server(elsewhere.path(), {"--dir=" + room.path()}, output);
  EXPECT_TRUE(room.wait_for_log(listening_line(room), start_timeout)) << test_support::read_text_file(output);
  server->send_signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(exit_timeout), std::optional<int>(0));
  EXPECT_FALSE(boost::filesystem::exists(elsewhere.path() + "/log")) << "the log is the room's";
}

TEST_F(RoomOperation, Sigusr1OpensANewLogFileAfterTheOldOneWasMovedAway) {
  ServerDir dir;
  auto server = start_server(dir.path(), {}, dir.output_path());
  ASSERT_TRUE(dir.wait_for_log(listening_line(dir), start_timeout)) << test_support::read_text_file(dir.output_path());
  auto files = log_files(dir);
  ASSERT_EQ(1u, files.size());
  struct stat status {};
  ASSERT_EQ(0, ::stat(files[0].c_str(), &status));
  EXPECT_EQ(0640u, status.st_mode & 0777) << "the log holds private chat texts";

  // What logrotate does before its postrotate: the file moves out of the way.
  const std::string rotated = dir.path() + "/rotated.txt";
  ASSERT_EQ(0, ::rename(files[0].c_str(), rotated.c_str()));
  server->send_signal(SIGUSR1);
  ASSERT_TRUE(dir.wait_for_log("INFO: Log file reopened", 10s)) << test_support::read_text_file(dir.output_path());
  EXPECT_TRUE(server->running());
  EXPECT_EQ(1u, log_files(dir).size());
  // The old file got nothing after it was moved; the new one goes on.
  EXPECT_EQ(std::string::npos, test_support::read_text_file(rotated).find("reopened"));
  server->send_signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(exit_timeout), std::optional<int>(0));
  EXPECT_NE(dir.log_text().find("INFO: stop server"), std::string::npos);
}

TEST_F(RoomOperation, LinesReachTheJournalWithTheirPriority) {
  // The journal names its stream in JOURNAL_STREAM; here the stream is the
  // output file, so the server takes it for the journal.
  ServerDir dir("\"capacity\": \"lots\"");
  { std::ofstream(dir.output_path()) << ""; }
  struct stat status {};
  ASSERT_EQ(0, ::stat(dir.output_path().c_str(), &status));
  const std::string stream = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
  ASSERT_EQ(0, ::setenv("JOURNAL_STREAM", stream.c_str(), 1));
  auto server = start_server(dir.path(), {}, dir.output_path());
  ::unsetenv("JOURNAL_STREAM");
  ASSERT_TRUE(dir.wait_for_log(listening_line(dir), start_timeout)) << test_support::read_text_file(dir.output_path());
  server->send_signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(exit_timeout), std::optional<int>(0));

  const std::string output = test_support::read_text_file(dir.output_path());
  EXPECT_EQ(0u, output.find("<3>")) << output;
  EXPECT_NE(output.find(">  ERROR: Config: capacity: \"lots\" is not a whole number; using 20\n"), std::string::npos);
  EXPECT_NE(output.find("\n<6>"), std::string::npos) << output;
  for (std::size_t at = 0; at < output.size(); at = output.find('\n', at) + 1) {
    const std::string start = output.substr(at, 3);
    EXPECT_TRUE(start == "<3>" || start == "<6>") << "a line without its priority at " << at << ":\n" << output;
    if (output.find('\n', at) == std::string::npos) break;
  }
  // The file keeps the lines as they always were.
  EXPECT_EQ(std::string::npos, dir.log_text().find("<6>"));
}

}  // namespace
