#include "app/command_line.hpp"

#include "app/build_version.hpp"
#include "base/config.hpp"

namespace app {

Invocation parse_command_line(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return {Action::serve, "", ""};
  if (arguments[0] == "--upgrade-check") {
    if (arguments.size() == 2) return {Action::upgrade_check, "", arguments[1]};
    return {Action::usage_error, arguments.size() == 1 ? arguments[0] : arguments[2], ""};
  }
  if (arguments.size() > 1) return {Action::usage_error, arguments[1], ""};
  const std::string& argument = arguments[0];
  if (argument == "--help") return {Action::help, "", ""};
  if (argument == "--version") return {Action::version, "", ""};
  if (argument == "--check") return {Action::check, "", ""};
  return {Action::usage_error, argument, ""};
}

Invocation parse_command_line(int argc, const char* const* argv) {
  if (argc < 2) return parse_command_line(std::vector<std::string>{});
  return parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
}

std::string usage_text() {
  return "Usage: ombrelin-server [--check | --help | --version]\n"
         "       ombrelin-server --upgrade-check FORMAT\n"
         "\n"
         "With no argument, runs the game server in the current directory: reads\n"
         "./config.json, writes its log under ./log/, stops on SIGINT or SIGTERM,\n"
         "re-reads ./config.json on SIGHUP and upgrades in place on SIGUSR2: the\n"
         "binary it was started from (or the one ./upgrade-binary names) takes over\n"
         "the room, its players and their accounts, with the same pid.\n"
         "\n"
         "  --check    check ./config.json: print the settings in effect and every\n"
         "             problem; exit 1 when the file is missing or broken or a value\n"
         "             does not convert, 0 otherwise\n"
         "  --help     print this text\n"
         "  --upgrade-check FORMAT\n"
         "             exit 0 when this binary can take over a running room whose\n"
         "             state has format FORMAT; otherwise 1, with a line on stderr\n"
         "  --version  print the name and version\n";
}

std::string version_text() { return "Ombrelin Server " + build_version() + " Build 32\n"; }

int check_config(const std::string& path, std::ostream& out) {
  const base::Config config("{}", path, base::Config::Report::keep);
  for (const auto& setting : config.settings_text()) out << setting.name << ": " << setting.value << '\n';
  for (const auto& problem : config.problems()) out << "problem: " << problem << '\n';
  for (const auto& note : config.notes()) out << "note: " << note << '\n';
  const std::size_t count = config.problems().size();
  if (count == 0) {
    out << path << ": OK\n";
    return exit_success_status;
  }
  out << path << ": " << count << (count == 1 ? " problem" : " problems") << "; the server would run on the settings above\n";
  return exit_failure_status;
}

}  // namespace app
