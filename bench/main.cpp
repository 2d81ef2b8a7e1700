// ombrelin-bench: every load scenario against one server. Each scenario
// starts the server binary (--server, this build's by default) as its own
// process in a temporary directory on a loopback port picked at run time,
// or measures a running one (--connect HOST:PORT); it drives the server
// from a few threads with many connections each, takes the server's CPU
// time from the operating system's accounting of its process, and adds
// rows to one Markdown table. The last line says how many scenarios ran
// and how many could not; the status is non-zero when one could not, never
// because a figure is slow.
//
//   ombrelin-bench [SCENARIO...] [options]      (--help lists both)

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "bench/scenarios/scenarios.hpp"
#include "bench/suite/process_probe.hpp"

namespace {

/// Connections of the biggest scenario, their listeners and a margin.
constexpr std::uint64_t generator_descriptor_limit = 8192;

std::string usage_text() {
  std::string text =
      "usage: ombrelin-bench [SCENARIO...] [options]\n"
      "Runs each SCENARIO (default: suite; with --quick, all) against a server it starts, or a running one, and prints "
      "one table.\n"
      "\nScenarios:\n";
  const auto line = [](const std::string& name, const std::string& summary) {
    std::string left = "  " + name;
    if (left.size() < 18) left.resize(18, ' ');
    return left + " " + summary + "\n";
  };
  for (const auto& scenario : bench::all_scenarios()) text += line(scenario.name, scenario.summary);
  text += "\nGroups:\n";
  for (const auto& group : bench::scenario_groups()) text += line(group.name, group.summary);
  text += "\nOptions:\n" + bench::options_help();
  return text;
}

/// The scenarios named, groups expanded, each once in the order given (none
/// named: the suite, or with --quick every scenario, so that none rots); an
/// empty list for a name that is neither.
std::vector<const bench::Scenario*> chosen_scenarios(const bench::Options& options, std::string& unknown) {
  std::vector<std::string> expanded;
  const std::vector<std::string> fallback = {options.quick ? "all" : "suite"};
  for (const auto& name : options.scenarios.empty() ? fallback : options.scenarios) {
    bool grouped = false;
    for (const auto& group : bench::scenario_groups()) {
      if (name != group.name) continue;
      expanded.insert(expanded.end(), group.members.begin(), group.members.end());
      grouped = true;
    }
    if (!grouped) expanded.push_back(name);
  }
  std::vector<const bench::Scenario*> chosen;
  for (const auto& name : expanded) {
    const bench::Scenario* found = nullptr;
    for (const auto& scenario : bench::all_scenarios()) {
      if (name == scenario.name) found = &scenario;
    }
    if (!found) {
      unknown = name;
      return {};
    }
    bool seen = false;
    for (const auto* earlier : chosen) seen = seen || earlier == found;
    if (!seen) chosen.push_back(found);
  }
  return chosen;
}

/// The servers run in directories of their own, so a relative path would not
/// resolve there. Links stay links: redis-server is a link to a program that
/// looks at the name it was started by.
bool make_absolute(std::string& path) {
  if (path.empty() || path[0] == '/') return true;
  char here[PATH_MAX];
  if (!::getcwd(here, sizeof here)) return false;
  path = std::string(here) + "/" + path;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argc > 1 ? argv + 1 : argv, argv + argc);
  const auto parsed = bench::parse_options(arguments, OMBRELIN_SERVER_BINARY);
  if (parsed.help) {
    std::fputs(usage_text().c_str(), stdout);
    return 0;
  }
  if (!parsed.options) {
    std::fprintf(stderr, "ombrelin-bench: %s (see --help)\n", parsed.error.c_str());
    return 2;
  }
  bench::Options options = *parsed.options;
  std::string unknown;
  const auto chosen = chosen_scenarios(options, unknown);
  if (chosen.empty()) {
    std::fprintf(stderr, "ombrelin-bench: unknown scenario: %s (see --help)\n", unknown.c_str());
    return 2;
  }
  if (!make_absolute(options.server_binary) || !make_absolute(options.redis_binary)) {
    std::perror("getcwd");
    return 2;
  }
  bench::raise_descriptor_limit(generator_descriptor_limit);

  std::vector<bench::Row> rows;
  std::vector<std::string> failures;
  std::size_t passed = 0;
  try {
    bench::Generator generator(options);
    for (const auto* scenario : chosen) {
      std::fprintf(stderr, "ombrelin-bench: %s...\n", scenario->name);
      try {
        scenario->run(generator, rows);
        ++passed;
      } catch (const std::exception& error) {
        failures.push_back(std::string(scenario->name) + ": " + error.what());
        std::fprintf(stderr, "ombrelin-bench: %s FAILED: %s\n", scenario->name, error.what());
      }
    }
  } catch (const std::exception& error) {
    failures.push_back(std::string("set-up: ") + error.what());
  }

  std::fputs(bench::table_text(rows).c_str(), stdout);
  for (const auto& failure : failures) std::printf("\nFAILED: %s\n", failure.c_str());
  std::printf("\n%zu passed, %zu failed\n", passed, failures.size());
  return failures.empty() ? 0 : 1;
}
