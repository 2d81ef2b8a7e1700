#include "bench/suite/options.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <sstream>

namespace bench {

namespace {

// Unlike the limits below this is a std::size_t, so --threads casts it to long for parse_integer.
constexpr std::size_t max_threads = 64;
/// Most players or receivers of one setting: the descriptors of both sides stay within their limits.
constexpr long max_setting_connections = 3000;
constexpr long max_clients = 3000;
constexpr long max_seconds = 3600;
constexpr long max_queries = 10'000'000;
constexpr long max_datagrams = 1'000'000;
constexpr long max_key_bits = 300'000;
constexpr long max_private_entries = 40'000;
// 64 MiB is 67,108,864, eight digits, well within the twelve that parse_integer reads.
constexpr long max_flood_bytes = 64L * 1024 * 1024;
constexpr double max_move_rate_per_second = 1000;
constexpr long max_publishers = 8;
// Bounds both --window and --batch; that a batch fits in its window is checked separately in
// parse_options.
constexpr long max_window_messages = 65536;
constexpr long max_read_kib = 4096;
constexpr double max_chat_rate_per_second = 10000;

// Digits only: a sign, a space or a decimal point is refused, while leading zeros pass, so "007"
// gives 7. Both limits are inclusive.
std::optional<long> parse_integer(const std::string& text, long low, long high) {
  // Twelve digits reach at most 999,999,999,999, which a 64-bit long holds, so the sum below
  // cannot overflow there. The length counts leading zeros too.
  if (text.empty() || text.size() > 12) return std::nullopt;
  long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value < low || value > high) return std::nullopt;
  return value;
}

// Takes whatever strtod takes, so "1e3" gives 1000, as long as it uses up the whole text and the
// result lies within the inclusive limits.
std::optional<double> parse_real(const std::string& text, double low, double high) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  // strtod reports a range error only through errno and does not clear it on success, so an old
  // value would refuse a good number.
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  // Comparing the end pointer refuses trailing text such as "5x". The isfinite test is needed for
  // NaN, which would pass both range comparisons because each of them is false.
  if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(value) || value < low || value > high) {
    return std::nullopt;
  }
  return value;
}

// Empty parts are dropped, so "a,,b" gives a and b, and "," gives an empty list. Spaces are kept
// as part of a name.
std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream stream(text);
  std::string part;
  while (std::getline(stream, part, ',')) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

/// Sets what the value means and returns an empty text, or says why it is refused.
using Setter = std::function<std::string(Options&, const std::string& value)>;

// One row of the option table. The three texts are pointers to string literals and are not null;
// parse_options reads the first character of `value` to tell whether an argument follows.
struct Spec {
  const char* name;
  /// Empty: a flag without a value.
  const char* value;
  const char* help;
  Setter set;
};

std::string range_text(long low, long high) { return std::to_string(low) + " to " + std::to_string(high); }

// The setters made here capture the member pointer by value, since they outlive this call inside
// the table. This one accepts every text, the empty one included.
Setter text(std::string Options::*field) {
  return [field](Options& options, const std::string& value) {
    options.*field = value;
    return std::string();
  };
}

Setter flag(bool Options::*field) {
  return [field](Options& options, const std::string&) {
    options.*field = true;
    return std::string();
  };
}

// The same limits drive the check and the refusal text, so the message cannot drift from what is
// accepted. A refused value leaves the field as it was.
Setter integer(std::optional<long> Options::*field, long low, long high) {
  return [field, low, high](Options& options, const std::string& value) -> std::string {
    const auto number = parse_integer(value, low, high);
    if (!number) return "wants a whole number from " + range_text(low, high);
    options.*field = *number;
    return "";
  };
}

Setter real(std::optional<double> Options::*field, double low, double high) {
  return [field, low, high](Options& options, const std::string& value) -> std::string {
    const auto number = parse_real(value, low, high);
    // std::to_string writes six decimals, so the limits of --churn-share read "0.000000 to
    // 0.990000".
    if (!number) return "wants a number from " + std::to_string(low) + " to " + std::to_string(high);
    options.*field = *number;
    return "";
  };
}

// Parses a list such as "100,500" into 100 and 500, keeping order and duplicates. The field is
// replaced only once every part has passed, so a repeated option overrides the earlier list and
// does not extend it.
Setter counts(std::vector<std::size_t> Options::*field) {
  return [field](Options& options, const std::string& value) -> std::string {
    std::vector<std::size_t> parsed;
    for (const auto& part : split(value)) {
      const auto count = parse_integer(part, 2, max_setting_connections);
      if (!count) return "counts from " + range_text(2, max_setting_connections);
      parsed.push_back(static_cast<std::size_t>(*count));
    }
    // Reached with no parts for an empty value or one of commas only.
    if (parsed.empty()) return "wants N,N,...";
    options.*field = parsed;
    return "";
  };
}

std::string set_connect(Options& options, const std::string& value) {
  const auto colon = value.rfind(':');
  if (colon == std::string::npos || colon == 0) return "wants HOST:PORT";
  const auto port = parse_integer(value.substr(colon + 1), 1, 65535);
  if (!port) return "wants a port from 1 to 65535";
  std::string host = value.substr(0, colon);
  // The last colon is the port's; an IPv6 address may come in brackets too: [::1]:39390.
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return "wants HOST:PORT";
    host = host.substr(1, host.size() - 2);
  }
  options.connect_host = host;
  options.connect_port = static_cast<std::uint16_t>(*port);
  return "";
}

// Built on the first call and kept until the program ends, so parse_options may hold a pointer to
// a row. The order of the rows is the order in the help text.
const std::vector<Spec>& specs() {
  static const std::vector<Spec> all = {
      {"--server", "PATH", "the ombrelin-server binary each scenario starts (default: this build's)",
       text(&Options::server_binary)},
      {"--connect", "HOST:PORT", "measure a running server instead (raise its capacity and receive limits)",
       set_connect},
      {"--pid", "PID", "with --connect: the server's process, for its CPU time and memory",
       [](Options& o, const std::string& v) -> std::string {
         // The upper limit, 1,073,741,824, fits a 32-bit pid_t, so the cast below loses nothing.
         // Zero is refused because server_pid uses it for "not given".
         const auto pid = parse_integer(v, 1, 1L << 30);
         if (!pid) return "wants a process id";
         o.server_pid = static_cast<pid_t>(*pid);
         return "";
       }},
      {"--log", "FILE", "with --connect: the server's log file, for the scenarios that read it",
       text(&Options::server_log)},
      {"--redis", "PATH", "redis-server beside the chat fan-out (left out without it)", text(&Options::redis_binary)},
      {"--quick", "", "a few seconds per scenario at smaller settings", flag(&Options::quick)},
      {"--threads", "N", "generator threads, 1 to 64 (default 6)",
       [](Options& o, const std::string& v) -> std::string {
         const auto n = parse_integer(v, 1, static_cast<long>(max_threads));
         if (!n) return "wants 1 to " + std::to_string(max_threads);
         o.threads = static_cast<std::size_t>(*n);
         return "";
       }},
      {"--scenarios", "A,B,...", "scenarios to run, as the SCENARIO arguments",
       [](Options& o, const std::string& v) -> std::string {
         // Adds to the names gathered so far, whether they came from plain arguments or an earlier
         // --scenarios.
         for (const auto& name : split(v)) o.scenarios.push_back(name);
         return "";
       }},
      {"--movement", "N,N,...", "player counts of movement, each its own row", counts(&Options::movement_players)},
      {"--chat", "N,N,...", "receiver counts of chat, each its own row", counts(&Options::chat_receivers)},
      {"--clients", "N", "players of load, soak, slow-readers and register-flood",
       integer(&Options::clients, 1, max_clients)},
      {"--seconds", "S", "how long load, soak, slow-readers, status-flood and the hostile peers run",
       integer(&Options::seconds, 1, max_seconds)},
      {"--move-rate", "R", "Moves per second per player in load and soak",
       real(&Options::move_rate, 0.01, max_move_rate_per_second)},
      {"--chat-rate", "R", "chat messages per second per player in load and soak; the talker's in slow-readers",
       real(&Options::chat_rate, 0, max_chat_rate_per_second)},
      {"--churn-share", "F", "share of soak players who leave and come back, 0 to 0.99",
       real(&Options::churn_share, 0, 0.99)},
      {"--queries", "N", "status queries of status-flood", integer(&Options::queries, 1, max_queries)},
      {"--datagrams", "N", "chat datagrams of datagram-flood", integer(&Options::datagrams, 1, max_datagrams)},
      {"--bits", "B", "key size of oversized-key", integer(&Options::bits, 16, max_key_bits)},
      {"--entries", "N", "\"private\" entries of private-bomb", integer(&Options::entries, 1, max_private_entries)},
      {"--bytes", "N", "bytes of tilde-flood; the text of each slow-readers message",
       integer(&Options::bytes, 1, max_flood_bytes)},
      {"--publishers", "N", "chat's sending connections, each with its window (1 to 8)",
       integer(&Options::publishers, 1, max_publishers)},
      {"--window", "N", "chat messages each publisher keeps unacknowledged", integer(&Options::window, 1, max_window_messages)},
      {"--batch", "N", "chat messages a publisher sends in one write (at most --window)",
       integer(&Options::batch, 1, max_window_messages)},
      {"--read-kib", "N", "KiB chat's receivers read at most at a time", integer(&Options::read_kib, 1, max_read_kib)},
      {"--netns", "", "chat and movement again with the clients in a network namespace over a veth pair (root only)",
       flag(&Options::netns)},
  };
  return all;
}

}  // namespace

ParsedOptions parse_options(const std::vector<std::string>& arguments, const std::string& default_server) {
  ParsedOptions parsed;
  // Filled apart from `parsed` and copied over only at the end, so an early return for help or an
  // error leaves parsed.options empty.
  Options options;
  options.server_binary = default_server;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // Ends parsing at once, so later arguments go unchecked, but a mistake before it has already
    // been returned. After an option that wants a value, "--help" is taken as that value.
    if (argument == "--help" || argument == "-h") {
      parsed.help = true;
      return parsed;
    }
    // Looks at the start of the argument only. A single dash is not enough to make an option, so
    // "-x" becomes a scenario name.
    if (argument.rfind("--", 0) != 0) {
      options.scenarios.push_back(argument);
      continue;
    }
    const Spec* spec = nullptr;
    for (const auto& candidate : specs()) {
      // The whole argument has to match, so "--threads=4" is unknown and the value must be an
      // argument of its own.
      if (argument == candidate.name) spec = &candidate;
    }
    if (!spec) {
      parsed.error = argument + ": unknown option";
      return parsed;
    }
    std::string value;
    if (spec->value[0] != '\0') {
      if (i + 1 >= arguments.size()) {
        parsed.error = argument + ": wants " + spec->value;
        return parsed;
      }
      // Steps past the value so that the loop does not read it as an argument. It is taken even
      // when it begins with dashes.
      value = arguments[++i];
    }
    const std::string refused = spec->set(options, value);
    if (!refused.empty()) {
      parsed.error = argument + " " + value + ": " + refused;
      return parsed;
    }
  }
  // Waits until the loop is done, so that --pid may stand before --connect.
  if (!options.connected() && (options.server_pid != 0 || !options.server_log.empty())) {
    parsed.error = "--pid and --log go with --connect";
    return parsed;
  }
  // Compared only when both were given; a lone --batch or --window passes with just its own range
  // check.
  if (options.batch && options.window && *options.batch > *options.window) {
    parsed.error = "--batch is at most --window";
    return parsed;
  }
  // Happens when the caller passed an empty default and the line named no server, or when --server
  // was given an empty path.
  if (!options.connected() && options.server_binary.empty()) {
    parsed.error = "no server: --server PATH or --connect HOST:PORT";
    return parsed;
  }
  parsed.options = options;
  return parsed;
}

std::string options_help() {
  std::string text;
  for (const auto& spec : specs()) {
    std::string left = std::string("  ") + spec.name + (spec.value[0] ? std::string(" ") + spec.value : "");
    // Pads short entries so the help texts line up. The size test matters because resize would cut
    // a longer entry.
    if (left.size() < 24) left.resize(24, ' ');
    text += left + " " + spec.help + "\n";
  }
  return text;
}

}  // namespace bench
