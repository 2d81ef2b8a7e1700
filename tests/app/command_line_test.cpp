#include "app/command_line.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>


namespace {

TEST(CommandLine, Arguments) {
  struct Case {
    std::vector<std::string> arguments;
    app::Action action;
    std::string bad_argument;
    std::string problem;
    std::string directory;
  };
  const Case cases[] = {
      {{}, app::Action::serve, "", "", ""},
      {{"--help"}, app::Action::help, "", "", ""},
      {{"-h"}, app::Action::help, "", "", ""},
      {{"--version"}, app::Action::version, "", "", ""},
      {{"-V"}, app::Action::version, "", "", ""},
      {{"--check"}, app::Action::check, "", "", ""},
      {{"--help-config"}, app::Action::help_config, "", "", ""},
      {{"--help-config", "--check"}, app::Action::usage_error, "--check", "--check can't be given with --help-config", ""},
      {{"--dir", "/srv/arena"}, app::Action::serve, "", "", "/srv/arena"},
      {{"--dir=/srv/arena", "--check"}, app::Action::check, "", "", "/srv/arena"},
      {{"--check", "--dir", "rooms/lobby"}, app::Action::check, "", "", "rooms/lobby"},
      {{"--Help"}, app::Action::usage_error, "--Help", "unknown argument: --Help", ""},
      {{"-v"}, app::Action::usage_error, "-v", "unknown argument: -v", ""},
      {{""}, app::Action::usage_error, "", "unknown argument: ", ""},
      {{"config.json"}, app::Action::usage_error, "config.json", "unknown argument: config.json", ""},
      // The option at fault is named, not the value after it.
      {{"--port", "5"}, app::Action::usage_error, "--port", "unknown argument: --port", ""},
      {{"--check", "--help"}, app::Action::usage_error, "--help", "--help can't be given with --check", ""},
      {{"-V", "-V"}, app::Action::usage_error, "-V", "-V can't be given with -V", ""},
      {{"--dir"}, app::Action::usage_error, "--dir", "--dir needs a directory", ""},
      {{"--dir", ""}, app::Action::usage_error, "--dir", "--dir needs a directory", ""},
      {{"--dir="}, app::Action::usage_error, "--dir=", "--dir needs a directory", ""},
      {{"--dir", "a", "--dir", "b"}, app::Action::usage_error, "--dir", "--dir given twice", ""},
      {{"--dir", "/srv/arena", "--standby", "10.0.0.2:40100"}, app::Action::standby, "", "", "/srv/arena"},
      {{"--standby"}, app::Action::usage_error, "--standby", "--standby needs HOST:PORT to listen on", ""},
      {{"--standby", "1.2.3.4:5", "--check"}, app::Action::usage_error, "--check",
       "--check can't be given with --standby", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    const app::Invocation invocation = app::parse_command_line(c.arguments);
    EXPECT_EQ(c.action, invocation.action);
    EXPECT_EQ(c.bad_argument, invocation.bad_argument);
    EXPECT_EQ(c.problem, invocation.problem);
    EXPECT_EQ(c.directory, invocation.directory);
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
      {"two actions", 3, two, app::Action::usage_error, "--help"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const app::Invocation invocation = app::parse_command_line(c.argc, c.argv);
    EXPECT_EQ(c.action, invocation.action);
    EXPECT_EQ(c.bad_argument, invocation.bad_argument);
  }
}

}  // namespace
