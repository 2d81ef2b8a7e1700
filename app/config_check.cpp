#include "app/config_check.hpp"

#include <cstdlib>

#include "app/command_line.hpp"
#include "network/admission.hpp"

namespace app {

namespace {

// Addresses of every kind that a room sees; a pattern that matches all of them
// matches every address in practice ("*", "*.*", "?*").
const char* const sample_addresses[] = {"0.0.0.0",        "1.2.3.4",         "10.0.0.1",
                                        "127.0.0.1",      "192.168.100.200", "255.255.255.255"};

bool matches_every_address(const std::string& pattern) {
  for (const char* address : sample_addresses) {
    if (!network::wildcard_match(pattern, address)) return false;
  }
  return true;
}

// A peer address is digits and full stops; a pattern with anything else but
// the two wildcards (a blank, a slash, a letter) can match no address.
bool can_match_an_address(const std::string& pattern) {
  if (pattern.empty()) return false;
  for (const char c : pattern) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == '*' || c == '?')) return false;
  }
  return true;
}

// For "a.b.c.d/N" with N a whole number of octets, the wildcard that blocks the same block.
std::string wildcard_for_cidr(const std::string& pattern) {
  const auto slash = pattern.find('/');
  if (slash == std::string::npos) return std::string();
  const std::string bits = pattern.substr(slash + 1);
  if (bits != "8" && bits != "16" && bits != "24" && bits != "32") return std::string();
  const std::size_t octets = static_cast<std::size_t>(std::atoi(bits.c_str())) / 8;
  std::string prefix;
  std::size_t start = 0;
  for (std::size_t i = 0; i < octets; ++i) {
    const auto dot = pattern.find('.', start);
    const std::size_t end = i + 1 == 4 ? slash : dot;
    if (end == std::string::npos || end > slash || end == start) return std::string();
    const std::string octet = pattern.substr(start, end - start);
    if (octet.find_first_not_of("0123456789") != std::string::npos) return std::string();
    prefix += (i == 0 ? "" : ".") + octet;
    start = end + 1;
  }
  return octets == 4 ? prefix : prefix + ".*";
}

// The warning for one pattern, or an empty text.
std::string pattern_warning(const std::string& pattern) {
  const std::string head = "Config: blocking_address_patterns: " + base::quoted_for_display(pattern);
  if (pattern == "null") return head + " is a null, read as the text \"null\", and matches no address";
  if (matches_every_address(pattern)) return head + " matches every address: nobody can connect";
  if (pattern.find('/') != std::string::npos) {
    std::string warning = head + " looks like a CIDR block, but patterns are wildcards and this one matches no address";
    const std::string wildcard = wildcard_for_cidr(pattern);
    if (!wildcard.empty()) warning += "; " + base::quoted_for_display(wildcard) + " blocks that block";
    return warning;
  }
  if (!can_match_an_address(pattern)) {
    return head + " matches no address (an address is digits and full stops; only '*' and '?' are wildcards)";
  }
  return std::string();
}

}  // namespace

std::vector<std::string> config_warnings(const base::Config& config) {
  std::vector<std::string> warnings;
  const auto not_positive = [&](const char* name, std::int32_t value, const char* what) {
    if (value <= 0) warnings.push_back(std::string("Config: ") + name + " " + std::to_string(value) + " " + what);
  };
  not_positive("capacity", config.capacity(), "admits nobody");
  not_positive("receive_limit_1", config.receive_limit_1(), "drops every command a player sends");
  not_positive("receive_limit_2", config.receive_limit_2(), "banishes every player at its first frame");
  const std::int32_t dead_peer = config.dead_peer_timeout_seconds();
  if (dead_peer == 0) {
    warnings.push_back(
        "Config: dead_peer_timeout_seconds 0 leaves a dead player with data waiting to the kernel's limits: "
        "its slot stays taken for 15 minutes or more");
  } else if (dead_peer < min_steady_dead_peer_timeout_seconds) {
    warnings.push_back("Config: dead_peer_timeout_seconds " + std::to_string(dead_peer) +
                       " cuts a player whose link stalls that long (a lossy or roaming link does)");
  }
  if (config.keepalive_seconds() == 0) {
    warnings.push_back(
        "Config: keepalive_seconds 0 sends no keep-alive probes: a dead player in a quiet room keeps its slot "
        "until something is sent to it");
  }
  if (config.server_name() == "null") warnings.push_back("Config: server_name: a null reads as the text \"null\"");
  if (config.stage() == "null") warnings.push_back("Config: stage: a null reads as the text \"null\"");
  std::size_t listed = 0;
  std::size_t unlisted = 0;
  for (const auto& pattern : config.blocking_address_patterns()) {
    std::string warning = pattern_warning(pattern);
    if (warning.empty()) continue;
    if (listed < max_listed_pattern_warnings) {
      warnings.push_back(std::move(warning));
      ++listed;
    } else {
      ++unlisted;
    }
  }
  if (unlisted > 0) {
    warnings.push_back("Config: blocking_address_patterns: " + std::to_string(unlisted) +
                       " more patterns with warnings");
  }
  return warnings;
}

int check_config(const std::string& path, std::ostream& out, std::ostream& err) {
  const base::Config config("{}", path, base::Config::Report::keep);
  const std::vector<std::string> warnings = config_warnings(config);
  for (const auto& setting : config.settings_text()) out << setting.name << ": " << setting.value << '\n';
  // The settings first, so that the verdict and its reasons come last even
  // when both streams reach one terminal.
  out.flush();
  for (const auto& problem : config.problems()) err << "problem: " << problem << '\n';
  for (const auto& warning : warnings) err << "warning: " << warning << '\n';
  for (const auto& note : config.notes()) err << "note: " << note << '\n';
  const auto counted = [](std::size_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
  };
  const std::size_t problems = config.problems().size();
  if (problems > 0) {
    err << path << ": " << counted(problems, "problem", "problems");
    if (!warnings.empty()) err << " and " << counted(warnings.size(), "warning", "warnings");
    err << "; the server would run on the settings above\n";
    return exit_failure_status;
  }
  if (!warnings.empty()) {
    err << path << ": OK, but " << counted(warnings.size(), "warning", "warnings") << '\n';
    return exit_success_status;
  }
  out << path << ": OK\n";
  return exit_success_status;
}

}  // namespace app
