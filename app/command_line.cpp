#include "app/command_line.hpp"

#include "base/build_version.hpp"

namespace app {

namespace {

const char* const dir_option = "--dir";
const char* const upgrade_check_option = "--upgrade-check";
const char* const standby_option = "--standby";

Invocation usage_error(const std::string& argument, const std::string& problem) {
  Invocation invocation;
  invocation.action = Action::usage_error;
  invocation.bad_argument = argument;
  invocation.problem = problem;
  return invocation;
}

// The action an argument names, or nothing when it names none.
bool action_of(const std::string& argument, Action& action) {
  if (argument == "--help" || argument == "-h") {
    action = Action::help;
  } else if (argument == "--version" || argument == "-V") {
    action = Action::version;
  } else if (argument == "--help-config") {
    action = Action::help_config;
  } else if (argument == "--check") {
    action = Action::check;
  } else {
    return false;
  }
  return true;
}

// An action that takes the next argument as its value, and what that value is.
struct ValueAction {
  const char* option;
  Action action;
  const char* needs;
};

const ValueAction value_actions[] = {
    {upgrade_check_option, Action::upgrade_check, "a format version"},
    {standby_option, Action::standby, "HOST:PORT to listen on"},
};

const ValueAction* value_action_of(const std::string& argument) {
  for (const ValueAction& taking : value_actions) {
    if (argument == taking.option) return &taking;
  }
  return nullptr;
}

}  // namespace

Invocation parse_command_line(const std::vector<std::string>& arguments) {
  Invocation invocation;
  std::string action_argument;
  bool directory_given = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    Action action = Action::serve;
    if (action_of(argument, action)) {
      if (!action_argument.empty()) {
        return usage_error(argument, argument + " can't be given with " + action_argument);
      }
      action_argument = argument;
      invocation.action = action;
      continue;
    }
    if (const ValueAction* taking = value_action_of(argument)) {
      if (!action_argument.empty()) {
        return usage_error(argument, argument + " can't be given with " + action_argument);
      }
      if (i + 1 == arguments.size() || arguments[i + 1].empty()) {
        return usage_error(argument, argument + " needs " + taking->needs);
      }
      action_argument = argument;
      invocation.action = taking->action;
      invocation.value = arguments[++i];
      continue;
    }
    std::string directory;
    if (argument == dir_option) {
      if (i + 1 == arguments.size() || arguments[i + 1].empty()) {
        return usage_error(argument, std::string(dir_option) + " needs a directory");
      }
      directory = arguments[++i];
    } else if (argument.rfind(std::string(dir_option) + "=", 0) == 0) {
      directory = argument.substr(std::string(dir_option).size() + 1);
      if (directory.empty()) return usage_error(argument, std::string(dir_option) + " needs a directory");
    } else {
      return usage_error(argument, "unknown argument: " + argument);
    }
    if (directory_given) return usage_error(argument, std::string(dir_option) + " given twice");
    directory_given = true;
    invocation.directory = directory;
  }
  return invocation;
}

Invocation parse_command_line(int argc, const char* const* argv) {
  if (argc < 2) return parse_command_line(std::vector<std::string>{});
  return parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
}

std::string usage_text() {
  return "Usage: ombrelin-server [--dir DIR] [--check | --help | --version]\n"
         "  or:  ombrelin-server --help-config\n"
         "  or:  ombrelin-server --upgrade-check FORMAT\n"
         "  or:  ombrelin-server [--dir DIR] --standby HOST:PORT\n"
         "\n"
         "Runs one room of the Ombrelin game server: its players connect over TCP,\n"
         "and anybody may ask for its status over UDP, both on one port.\n"
         "\n"
         "With no action, runs the game server in the current directory: reads\n"
         "./config.json, writes its log under ./log/, stops on SIGINT or SIGTERM,\n"
         "re-reads ./config.json on SIGHUP, opens a new log file on SIGUSR1 and\n"
         "upgrades in place on SIGUSR2: the binary it was started from (or the one\n"
         "./upgrade-binary names) takes over the room, its players and their\n"
         "accounts, with the same pid.\n"
         "\n"
         "  --dir DIR           run or check the room in DIR instead of the current\n"
         "                      directory\n"
         "  --check             check ./config.json: print the settings in effect on\n"
         "                      standard output, every problem and warning on standard\n"
         "                      error; exit 1 when the file is missing, unreadable or\n"
         "                      broken, a value does not convert or an address can't be\n"
         "                      used, 0 otherwise (warnings alone don't fail)\n"
         "  --upgrade-check FORMAT\n"
         "                      exit 0 when this binary can take over a running room\n"
         "                      whose state has format FORMAT; otherwise 1, with a line\n"
         "                      on stderr\n"
         "  --standby HOST:PORT wait at HOST:PORT for a room moved here from another\n"
         "                      host (its console's `move` command), then serve it;\n"
         "                      ./config.json names the channel's key or certificates\n"
         "  --help-config       print every setting of ./config.json: its name, type,\n"
         "                      default and meaning\n"
         "  -h, --help          print this text\n"
         "  -V, --version       print the name and version\n"
         "\n"
         "Signals:\n"
         "  SIGINT, SIGTERM     stop: \"stop server\" in the log, then exit 0\n"
         "  SIGHUP              re-read ./config.json and apply what can change in a\n"
         "                      running room; a file with a problem changes nothing\n"
         "  SIGUSR1             close the log file and open one named by the time now\n"
         "  SIGUSR2             upgrade in place, as above; a binary whose\n"
         "                      --upgrade-check says no leaves the room as it was\n"
         "\n"
         "Exit status:\n"
         "  0                   a normal stop; --help, --help-config, --version; a file\n"
         "                      --check finds usable\n"
         "  1                   a failed start or run; a file --check finds unusable;\n"
         "                      an --upgrade-check that says no; what is printed can't\n"
         "                      be written\n"
         "  2                   a usage error\n";
}

std::string version_text() { return "Ombrelin Server " + base::build_version() + " Build 32\n"; }

}  // namespace app
