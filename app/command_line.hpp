#pragma once

#include <string>
#include <vector>

namespace app {

/// The first log line of every run, kept exactly as it always was (it ends with a blank).
constexpr const char* server_banner = "Ombrelin Server 0.2.0 Build 32 ";

/// What the command line asks the process to do.
enum class Action {
  serve,        ///< no action: run the server (the hosting game client starts it so)
  help,         ///< --help, -h: print the usage, exit 0
  version,      ///< --version, -V: print the name and version, exit 0
  help_config,  ///< --help-config: print the settings reference, exit 0
  check,        ///< --check: check ./config.json, print the settings, problems and warnings
  upgrade_check,  ///< --upgrade-check FORMAT: can this binary take over a room's state of that format
  standby,      ///< --standby HOST:PORT: wait there for a room moved from another host, then serve it
  usage_error,  ///< anything else: say what is wrong, exit 2
};

/// The action for the arguments after the program's name; for a usage error
/// the argument at fault and a message that names it.
struct Invocation {
  Action action = Action::serve;
  std::string bad_argument;
  /// For a usage error, what is wrong, e.g. "unknown argument: --port".
  std::string problem;
  /// The value of an argument that takes one (--upgrade-check's format, --standby's address).
  std::string value;
  /// --dir DIR: the room's directory, entered before anything else; empty: the working directory.
  std::string directory;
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

/// Exit statuses of the process.
constexpr int exit_success_status = 0;
constexpr int exit_failure_status = 1;
constexpr int exit_usage_status = 2;

}  // namespace app
