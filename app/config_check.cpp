#include "app/config_check.hpp"

#include <cerrno>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <type_traits>

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "admin/metrics_server.hpp"
#include "app/command_line.hpp"
#include "base/display_text.hpp"
#include "network/address_pattern.hpp"

namespace app {

namespace {

// The warning for one pattern, or an empty text.
std::string pattern_warning(const std::string& pattern) {
  const network::PatternVerdict verdict = network::pattern_verdict(pattern);
  if (verdict.reach == network::PatternReach::some) return std::string();
  return "Config: blocking_address_patterns: " + base::quoted_for_display(pattern) + verdict.words;
}

// Why a socket of `type` could not be had at `endpoint`, as "open: CAUSE" or
// "bind: CAUSE", or an empty text. It is opened and bound the way the room
// does it (the listening socket with SO_REUSEADDR) and closed at once.
template <typename Endpoint>
std::string bind_failure(const Endpoint& endpoint, int type) {
  const auto cause = [](int error) { return std::error_code(error, std::system_category()).message(); };
  const int descriptor = ::socket(endpoint.data()->sa_family, type | SOCK_CLOEXEC, 0);
  if (descriptor < 0) return "open: " + cause(errno);
  std::string failure;
  const int on = 1;
  if (type == SOCK_STREAM && ::setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    failure = "set_option: " + cause(errno);
  } else if (::bind(descriptor, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0 && errno != EADDRINUSE) {
    // A port in use is no problem: the check runs beside the room itself
    // (systemctl reload checks first), which holds its own addresses. Any
    // other failure is one the room would meet at its start: no such family
    // (EAFNOSUPPORT, where a sandbox forbids it), an address that is not this
    // machine's (EADDRNOTAVAIL), a port below 1024 (EACCES).
    failure = "bind: " + cause(errno);
  }
  ::close(descriptor);
  return failure;
}

}  // namespace

std::vector<std::string> address_problems(const base::Config& config) {
  std::vector<std::string> problems;
  const std::string port = "Config: port " + std::to_string(config.port());
  const boost::asio::ip::tcp::endpoint tcp(boost::asio::ip::address_v4::any(), config.port());
  const boost::asio::ip::udp::endpoint udp(boost::asio::ip::address_v4::any(), config.port());
  for (const auto& failure : {bind_failure(tcp, SOCK_STREAM), bind_failure(udp, SOCK_DGRAM)}) {
    if (!failure.empty()) problems.push_back(port + ": " + failure + "; the room would not start");
  }
  if (!config.metrics_address().empty()) {
    const std::string head = "Config: metrics_address " + base::quoted_for_display(config.metrics_address()) + ": ";
    const std::string tail = "; the room would run without the metrics";
    try {
      const std::string failure = bind_failure(admin::parse_metrics_address(config.metrics_address()), SOCK_STREAM);
      if (!failure.empty()) problems.push_back(head + failure + tail);
    } catch (const std::invalid_argument& error) {
      problems.push_back(head + error.what() + tail);
    }
  }
  return problems;
}

std::vector<std::string> config_warnings(const base::Config& config) {
  std::vector<std::string> warnings;
  // Per setting, by its row: a whole number of 0 or less, then one of 0 or
  // below a minimum, then a text that a null left.
  // The value of a whole-number setting; nothing for a text or a list.
  const auto whole_number = [&](const base::Setting& setting) {
    std::optional<long long> number;
    config.visit(setting, [&](const auto& value) {
      if constexpr (std::is_integral_v<std::decay_t<decltype(value)>>) number = value;
    });
    return number;
  };
  const auto warn = [&](const base::Setting& setting, long long value, const char* what) {
    warnings.push_back(std::string("Config: ") + setting.name + " " + std::to_string(value) + " " + what);
  };
  for (const base::Setting& setting : base::settings_table) {
    const auto value = whole_number(setting);
    if (value && setting.warning_if_not_positive != nullptr && *value <= 0) {
      warn(setting, *value, setting.warning_if_not_positive);
    }
  }
  for (const base::Setting& setting : base::settings_table) {
    const auto value = whole_number(setting);
    if (!value) continue;
    if (setting.warning_if_zero != nullptr && *value == 0) {
      warn(setting, *value, setting.warning_if_zero);
    } else if (setting.warning_if_below_minimum != nullptr && *value < setting.warning_minimum) {
      warn(setting, *value, setting.warning_if_below_minimum);
    }
  }
  for (const base::Setting& setting : base::settings_table) {
    if (!setting.warns_of_null) continue;
    config.visit(setting, [&](const auto& value) {
      if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::string>) {
        if (value == "null") {
          warnings.push_back(std::string("Config: ") + setting.name + ": a null reads as the text \"null\"");
        }
      }
    });
  }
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
  std::vector<std::string> problems = config.problems();
  for (auto& problem : address_problems(config)) problems.push_back(std::move(problem));
  for (const auto& setting : config.settings_text()) out << setting.name << ": " << setting.value << '\n';
  // The settings first, so that the verdict and its reasons come last even
  // when both streams reach one terminal.
  out.flush();
  for (const auto& problem : problems) err << "problem: " << problem << '\n';
  for (const auto& warning : warnings) err << "warning: " << warning << '\n';
  for (const auto& note : config.notes()) err << "note: " << note << '\n';
  const auto counted = [](std::size_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
  };
  if (!problems.empty()) {
    err << path << ": " << counted(problems.size(), "problem", "problems");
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
