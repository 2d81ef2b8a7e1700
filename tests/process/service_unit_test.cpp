// The systemd unit under packaging/, checked by systemd's own analyser where
// it is installed: it must load without a complaint about the unit, and its
// exposure score must stay low. The score is printed for the record.

#include <array>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>

#include <sys/wait.h>

#include <gtest/gtest.h>

#include "tests/support/child_process.hpp"
#include "tests/support/net.hpp"

namespace {

// systemd-analyze security rates a unit from 0 (safest) to 10.
constexpr double max_exposure = 2.0;

struct CommandResult {
  int status = -1;
  std::string output;
};

// Runs a shell command to its end; its exit status and its output and errors.
CommandResult run(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 4096> buffer{};
  for (std::size_t got; (got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) {
    result.output.append(buffer.data(), got);
  }
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// The unit as an instance in `dir`, started from the built binary, since the
// analyser checks that ExecStart names an executable.
std::string instance_unit(const test_support::TempDir& dir) {
  std::string text = test_support::read_text_file(OMBRELIN_SERVICE_UNIT);
  const std::string installed = "/usr/local/bin/ombrelin-server";
  for (auto at = text.find(installed); at != std::string::npos; at = text.find(installed, at)) {
    text.replace(at, installed.size(), OMBRELIN_SERVER_BINARY);
    at += std::string(OMBRELIN_SERVER_BINARY).size();
  }
  const std::string path = dir.path() + "/ombrelin-server@test.service";
  std::ofstream(path) << text;
  return path;
}

TEST(ServiceUnit, LoadsCleanlyAndKeepsItsExposureLow) {
  if (run("timeout 60 systemd-analyze --version").status != 0) GTEST_SKIP() << "systemd-analyze can't run here";
  test_support::TempDir dir;
  const std::string unit = instance_unit(dir);
  ASSERT_FALSE(test_support::read_text_file(unit).empty());

  // The unit's Documentation= names its manual page, which verify looks up
  // with man(1): the build's pages stand for the installed ones.
  const CommandResult verify = run("cd '" + dir.path() + "' && MANPATH='" + OMBRELIN_BUILT_MAN_DIR +
                                   "' timeout 60 systemd-analyze verify ./ombrelin-server@test.service");
  EXPECT_EQ(verify.status, 0) << verify.output;
  EXPECT_EQ(verify.output.find("ombrelin-server@test.service:"), std::string::npos)
      << "complaints about the unit:\n" << verify.output;

  const CommandResult security =
      run("cd '" + dir.path() + "' && timeout 60 systemd-analyze security --offline=yes ./ombrelin-server@test.service");
  if (security.status != 0 && security.output.find("--offline") != std::string::npos) {
    GTEST_SKIP() << "this systemd-analyze has no offline security check:\n" << security.output;
  }
  std::smatch score;
  ASSERT_TRUE(std::regex_search(security.output, score, std::regex("Overall exposure level for [^:]*: ([0-9.]+)")))
      << security.output;
  const double exposure = std::stod(score[1]);
  std::printf("systemd-analyze security exposure of the unit: %.1f\n", exposure);
  RecordProperty("exposure", score[1]);
  EXPECT_LE(exposure, max_exposure) << security.output;
}

}  // namespace
