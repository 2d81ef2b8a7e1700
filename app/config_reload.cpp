#include "app/config_reload.hpp"

#include <iterator>

#include "base/logger.hpp"

namespace app {

std::vector<std::string> setting_changes(const base::Config& before, const base::Config& after) {
  const auto old_texts = before.settings_text();
  const auto new_texts = after.settings_text();
  // Compared by value, in the order of settings_text: two long values may
  // differ only past what a setting line shows.
  const bool differs[] = {
      before.port() != after.port(),
      before.server_name() != after.server_name(),
      before.stage() != after.stage(),
      before.capacity() != after.capacity(),
      before.login_start_seconds() != after.login_start_seconds(),
      before.full_room_connections_per_second() != after.full_room_connections_per_second(),
      before.receive_limit_1() != after.receive_limit_1(),
      before.receive_limit_2() != after.receive_limit_2(),
      before.blocking_address_patterns() != after.blocking_address_patterns(),
      before.admin_socket() != after.admin_socket(),
      before.metrics_address() != after.metrics_address(),
      before.dead_peer_timeout_seconds() != after.dead_peer_timeout_seconds(),
      before.keepalive_seconds() != after.keepalive_seconds(),
  };
  std::vector<std::string> changes;
  for (std::size_t i = 0; i < old_texts.size() && i < new_texts.size() && i < std::size(differs); ++i) {
    if (!differs[i]) continue;
    if (old_texts[i].value != new_texts[i].value) {
      changes.push_back(old_texts[i].name + " " + old_texts[i].value + " -> " + new_texts[i].value);
    } else {
      changes.push_back(old_texts[i].name + " changed beyond what is shown");
    }
  }
  return changes;
}

void log_problems_and_notes(const base::Config& config) {
  for (const auto& problem : config.problems()) base::log_error(problem);
  for (const auto& note : config.notes()) base::log_info(note);
}

std::optional<base::Config> reloaded_config(const base::Config& running, const base::Config& reread) {
  if (!reread.problems().empty()) {
    base::log_error("Reload: config.json not applied; every setting stays as it was");
    return std::nullopt;
  }
  if (reread.port() != running.port()) {
    base::log_info("Reload: port %d needs a restart; still listening on %d", reread.port(), running.port());
  }
  // The console's socket and the metrics' listener are bound at start, as the port is.
  if (reread.admin_socket() != running.admin_socket()) {
    base::log_info("Reload: admin_socket %s needs a restart; still at %s", base::quoted_for_display(reread.admin_socket()),
                   base::quoted_for_display(running.admin_socket()));
  }
  if (reread.metrics_address() != running.metrics_address()) {
    base::log_info("Reload: metrics_address %s needs a restart; still at %s",
                   base::quoted_for_display(reread.metrics_address()),
                   base::quoted_for_display(running.metrics_address()));
  }
  base::Config next =
      reread.with_port(running.port()).with_admin_endpoints(running.admin_socket(), running.metrics_address());
  const auto changes = setting_changes(running, next);
  if (changes.empty()) {
    base::log_info("Reload: no setting changed");
  } else {
    std::string line = "Reload: ";
    for (std::size_t i = 0; i < changes.size(); ++i) line += (i == 0 ? "" : "; ") + changes[i];
    base::log_info(line);
  }
  return next;
}

}  // namespace app
