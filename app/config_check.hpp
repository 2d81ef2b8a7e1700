#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/config.hpp"

namespace app {

/// Settings that are valid but surely not what the operator meant, each as
/// one "Config: ..." text: a capacity or receive limit of 0 or less, a
/// dead-peer timeout or keep-alive of 0 (off), a dead-peer timeout below
/// base::min_steady_dead_peer_timeout_seconds, a blocking pattern that matches
/// every address, one that can match none (a CIDR block such as
/// "10.0.0.0/8": patterns are wildcards), and a null
/// value, which reads as the text "null". At most max_listed_pattern_warnings
/// patterns are named; the rest are counted in one more text.
std::vector<std::string> config_warnings(const base::Config& config);

/// How many patterns config_warnings names before it only counts the rest.
constexpr std::size_t max_listed_pattern_warnings = 16;

/// The addresses of `config` that the room could not use, each as one
/// "Config: ..." text: the game port (TCP and UDP on every IPv4 address) and
/// the metrics address, each tried with a socket of its family bound there
/// and closed at once. A metrics address that is no numeric HOST:PORT is one;
/// a port in use is none, since the room itself may be what holds it.
std::vector<std::string> address_problems(const base::Config& config);

/// Reads the configuration file at `path` without starting the log, prints
/// every setting in effect to `out` and every problem, warning and note to
/// `err`, and returns the exit status: 1 when the file is missing, unreadable
/// or broken, a value did not convert or an address can't be used
/// (address_problems), 0 otherwise; warnings and notes
/// alone don't fail. The last line says which: "PATH: OK" on `out`, or the
/// counts on `err`.
int check_config(const std::string& path, std::ostream& out, std::ostream& err);

}  // namespace app
