#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace app {

/// The first log line of every run, kept exactly as it always was (it ends with a blank).
constexpr const char* server_banner = "Ombrelin Server 0.2.0 Build 32 ";

/// What the command line asks the process to do.
enum class Action {
  serve,        ///< no argument: run the server (the hosting game client starts it so)
  help,         ///< --help: print the usage, exit 0
  version,      ///< --version: print the name and version, exit 0
  check,        ///< --check: check ./config.json, print the settings and problems
  upgrade_check,  ///< --upgrade-check FORMAT: can this binary take over a room's state of that format
  usage_error,  ///< anything else: say what is wrong, exit 2
};

/// The action for the arguments after the program's name, and for a usage
/// error the argument at fault.
struct Invocation {
  Action action = Action::serve;
  std::string bad_argument;
  /// The value of an argument that takes one (--upgrade-check's format).
  std::string value;
};

Invocation parse_command_line(const std::vector<std::string>& arguments);
/// The same for main's `argc` and `argv`: the arguments after the program's
/// name. A program may be started with no argv at all (argc 0); it then has
/// no arguments either.
Invocation parse_command_line(int argc, const char* const* argv);

/// The usage text printed by --help and after a usage error.
std::string usage_text();

/// The name and version printed by --version.
std::string version_text();

/// Reads the configuration file at `path` without starting the log, prints
/// every setting in effect and every problem to `out`, and returns the exit
/// status: 1 when the file is missing or broken or a value did not convert,
/// 0 otherwise (members that are no setting are shown as notes).
int check_config(const std::string& path, std::ostream& out);

/// Exit statuses of the process.
constexpr int exit_success_status = 0;
constexpr int exit_failure_status = 1;
constexpr int exit_usage_status = 2;

}  // namespace app
