// ombrelin-bench: the benchmark suite. It starts the built ombrelin-server
// (and Debian's redis-server as an anchor) as separate processes on loopback
// ports picked at run time, drives them from a few threads with many
// connections each, takes every server's CPU time from the operating
// system's accounting of its process and prints one Markdown table.
//
//   ombrelin-bench --server PATH [--redis PATH] [--quick] [--threads N]
//                  [--scenarios accept,handshake,chat,movement,memory]
//                  [--movement N,N,...] [--chat N,N,...]

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench/suite/process_probe.hpp"
#include "bench/suite/scenarios.hpp"

namespace {

/// Connections of the biggest scenario, their listeners and a margin.
constexpr std::uint64_t generator_descriptor_limit = 8192;
constexpr std::size_t max_threads = 64;
/// Most players or receivers of one setting: the descriptors of both sides stay within their limits.
constexpr std::size_t max_setting_connections = 3000;

const char* const usage =
    "usage: ombrelin-bench --server PATH [--redis PATH] [--quick] [--threads N]\n"
    "                      [--scenarios accept,handshake,chat,movement,memory]\n"
    "                      [--movement PLAYERS,...] [--chat RECEIVERS,...]\n";

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream stream(text);
  std::string part;
  while (std::getline(stream, part, ',')) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

std::string cell(std::string text) {
  for (char& c : text) {
    if (c == '|') c = '/';
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  bench::SuiteOptions options;
  std::vector<std::string> wanted = {"accept", "handshake", "chat", "movement", "memory"};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--server" && has_value) {
      options.server_binary = argv[++i];
    } else if (arg == "--redis" && has_value) {
      options.redis_binary = argv[++i];
    } else if (arg == "--quick") {
      options.quick = true;
    } else if (arg == "--threads" && has_value) {
      options.threads = static_cast<std::size_t>(std::strtoul(argv[++i], nullptr, 10));
      if (options.threads == 0 || options.threads > max_threads) {
        std::fprintf(stderr, "--threads: 1 to %zu\n", max_threads);
        return 2;
      }
    } else if ((arg == "--movement" || arg == "--chat") && has_value) {
      auto& counts = arg == "--movement" ? options.movement_players : options.chat_receivers;
      for (const auto& part : split(argv[++i])) {
        const unsigned long count = std::strtoul(part.c_str(), nullptr, 10);
        if (count < 2 || count > max_setting_connections) {
          std::fprintf(stderr, "%s: counts from 2 to %zu\n", arg.c_str(), max_setting_connections);
          return 2;
        }
        counts.push_back(count);
      }
    } else if (arg == "--scenarios" && has_value) {
      wanted = split(argv[++i]);
    } else {
      std::fputs(usage, stderr);
      return 2;
    }
  }
  if (options.server_binary.empty()) {
    std::fputs(usage, stderr);
    return 2;
  }
  // The servers run in directories of their own, so relative paths would not
  // resolve there. Links stay links: redis-server is a link to a program that
  // looks at the name it was started by.
  for (std::string* path : {&options.server_binary, &options.redis_binary}) {
    if (path->empty() || (*path)[0] == '/') continue;
    char here[PATH_MAX];
    if (!::getcwd(here, sizeof here)) {
      std::perror("getcwd");
      return 2;
    }
    *path = std::string(here) + "/" + *path;
  }
  using Runner = std::function<std::vector<bench::Row>(bench::Generator&)>;
  const std::map<std::string, Runner> runners = {
      {"accept", bench::run_accept},     {"handshake", bench::run_handshake}, {"chat", bench::run_chat_fanout},
      {"movement", bench::run_movement}, {"memory", bench::run_memory},
  };
  for (const auto& name : wanted) {
    if (!runners.count(name)) {
      std::fprintf(stderr, "unknown scenario: %s\n", name.c_str());
      return 2;
    }
  }
  bench::raise_descriptor_limit(generator_descriptor_limit);

  std::vector<bench::Row> rows;
  std::vector<std::string> failures;
  try {
    bench::Generator generator(options);
    for (const auto& name : wanted) {
      std::fprintf(stderr, "ombrelin-bench: %s...\n", name.c_str());
      try {
        const auto produced = runners.at(name)(generator);
        rows.insert(rows.end(), produced.begin(), produced.end());
      } catch (const std::exception& error) {
        failures.push_back(name + ": " + error.what());
        std::fprintf(stderr, "ombrelin-bench: %s FAILED: %s\n", name.c_str(), error.what());
      }
    }
  } catch (const std::exception& error) {
    failures.push_back(std::string("set-up: ") + error.what());
  }

  std::printf("| Scenario | Setting | Figure | Beside it | Server CPU | Generator CPU |\n");
  std::printf("|---|---|---|---|---|---|\n");
  for (const auto& row : rows) {
    std::printf("| %s | %s | %s | %s | %s | %s |\n", cell(row.scenario).c_str(), cell(row.setting).c_str(),
                cell(row.figure).c_str(), cell(row.reference).c_str(), cell(row.server_cpu).c_str(),
                cell(row.generator_cpu).c_str());
  }
  for (const auto& failure : failures) std::printf("\nFAILED: %s\n", failure.c_str());
  return failures.empty() ? 0 : 1;
}
