#include "app/config_reload.hpp"

#include "base/display_text.hpp"
#include "base/logger.hpp"

namespace app {

std::vector<std::string> setting_changes(const base::Config& before, const base::Config& after) {
  const auto old_texts = before.settings_text();
  const auto new_texts = after.settings_text();
  std::vector<std::string> changes;
  // Compared by value, in the order of settings_text: two long values may
  // differ only past what a setting line shows.
  for (std::size_t i = 0; i < base::settings_table.size(); ++i) {
    if (before.same_value(base::settings_table[i], after)) continue;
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
