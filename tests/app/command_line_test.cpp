#include "app/command_line.hpp"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/log_capture.hpp"
#include "tests/support/net.hpp"

namespace {

TEST(CommandLine, Arguments) {
  struct Case {
    std::vector<std::string> arguments;
    app::Action action;
    std::string bad_argument;
  };
  const Case cases[] = {
      {{}, app::Action::serve, ""},
      {{"--help"}, app::Action::help, ""},
      {{"--version"}, app::Action::version, ""},
      {{"--check"}, app::Action::check, ""},
      {{"-h"}, app::Action::usage_error, "-h"},
      {{"--Help"}, app::Action::usage_error, "--Help"},
      {{""}, app::Action::usage_error, ""},
      {{"config.json"}, app::Action::usage_error, "config.json"},
      {{"--check", "--help"}, app::Action::usage_error, "--help"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    const app::Invocation invocation = app::parse_command_line(c.arguments);
    EXPECT_EQ(c.action, invocation.action);
    EXPECT_EQ(c.bad_argument, invocation.bad_argument);
  }
}

TEST(CommandLine, MainsArgumentsAfterTheProgramsName) {
  const char* const none[] = {nullptr};
  const char* const name_only[] = {"ombrelin-server", nullptr};
  const char* const help[] = {"ombrelin-server", "--help", nullptr};
  const char* const two[] = {"ombrelin-server", "--check", "--help", nullptr};
  struct Case {
    const char* name;
    int argc;
    const char* const* argv;
    app::Action action;
    std::string bad_argument;
  };
  const Case cases[] = {
      {"no argv at all", 0, none, app::Action::serve, ""},
      {"the name alone", 1, name_only, app::Action::serve, ""},
      {"one argument", 2, help, app::Action::help, ""},
      {"two arguments", 3, two, app::Action::usage_error, "--help"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const app::Invocation invocation = app::parse_command_line(c.argc, c.argv);
    EXPECT_EQ(c.action, invocation.action);
    EXPECT_EQ(c.bad_argument, invocation.bad_argument);
  }
}

TEST(CommandLine, CheckPrintsTheSettingsAndEveryProblem) {
  struct Case {
    const char* name;
    const char* file;  // nullptr: no file
    int status;
    std::vector<std::string> expected_lines;  // each must be in the output
  };
  const Case cases[] = {
      {"clean file", R"({"port": 4000, "capacity": 5})", 0, {"port: 4000", "capacity: 5", "stage: \"stage:Ostrevin\""}},
      {"unknown member is a note only", R"({"prot": 4000})", 0,
       {"port: 39390", R"(note: Config: ignoring members that are no setting: "prot")"}},
      {"no file", nullptr, 1, {"problem: <unspecified file>: read error", "port: 39390"}},
      {"broken file", "{\n\"port\": 1,\n}", 1, {"problem: <unspecified file>(3): expected object name"}},
      {"value out of range", R"({"port": 70000, "capacity": 7})", 1,
       {R"(problem: Config: port: "70000" is out of range; using 39390)", "capacity: 7", "port: 39390"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir temp;
    const std::string path = temp.path() + "/config.json";
    if (c.file != nullptr) std::ofstream(path) << c.file;
    test_support::LogCapture log;
    std::ostringstream out;
    EXPECT_EQ(c.status, app::check_config(path, out));
    const std::string text = out.str();
    for (const auto& line : c.expected_lines) {
      EXPECT_NE(std::string::npos, text.find(line + "\n")) << line << " in:\n" << text;
    }
    const std::string verdict = c.status == 0 ? path + ": OK\n" : path + ": ";
    EXPECT_NE(std::string::npos, text.find(verdict)) << text;
    // A check writes no log.
    EXPECT_TRUE(log.messages().empty());
  }
}

}  // namespace
