#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bench {

/// How one run of ombrelin-bench is set up: which scenarios, against which
/// server, and the settings that replace a scenario's own. A setting left
/// empty keeps the scenario's default (each scenario has its own: the soak's
/// players are not the slow readers').
struct Options {
  /// Scenario names (or group names) in the order given.
  std::vector<std::string> scenarios;
  /// The server binary each scenario starts; ignored with --connect.
  std::string server_binary;
  /// A running server instead: host and port.
  std::string connect_host;
  std::uint16_t connect_port = 0;
  /// With --connect: the server's process (for its CPU and memory) and its log file.
  pid_t server_pid = 0;
  std::string server_log;
  /// Empty: the Redis rows are left out.
  std::string redis_binary;
  /// A run of a few seconds per scenario with smaller settings, so the suite never rots.
  bool quick = false;
  std::size_t threads = 6;
  /// Player counts of the movement scenario; empty: its defaults.
  std::vector<std::size_t> movement_players;
  /// Receiver counts of the chat fan-out; empty: its defaults.
  std::vector<std::size_t> chat_receivers;
  std::optional<long> clients;
  std::optional<long> seconds;
  std::optional<double> move_rate;
  std::optional<double> chat_rate;
  std::optional<double> churn_share;
  std::optional<long> queries;
  std::optional<long> datagrams;
  std::optional<long> bits;
  std::optional<long> entries;
  std::optional<long> bytes;
  /// How chat drives both servers; empty: the scenario's own driving.
  std::optional<long> publishers;
  std::optional<long> window;
  std::optional<long> batch;
  std::optional<long> read_kib;
  /// Chat and movement also run every setting with the clients in a network
  /// namespace of their own, over a veth pair.
  bool netns = false;

  bool connected() const { return connect_port != 0; }
};

/// What parse_options made of a command line.
struct ParsedOptions {
  /// Set when the line was sound.
  std::optional<Options> options;
  /// --help was asked for.
  bool help = false;
  /// Why the line was refused.
  std::string error;
};

/// Reads `ombrelin-bench SCENARIO... [options]` (argv[0] skipped). Scenario
/// names are taken as they are; the caller checks them against its list.
/// `default_server` is the binary used without --server.
ParsedOptions parse_options(const std::vector<std::string>& arguments, const std::string& default_server);

/// One line per option with its value, range and meaning, for --help.
std::string options_help();

}  // namespace bench
