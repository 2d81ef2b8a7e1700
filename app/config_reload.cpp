#include "app/config_reload.hpp"

#include "app/logger.hpp"

namespace app {

std::vector<std::string> setting_changes(const Config& before, const Config& after) {
  const auto old_texts = before.settings_text();
  const auto new_texts = after.settings_text();
  std::vector<std::string> changes;
  for (std::size_t i = 0; i < old_texts.size() && i < new_texts.size(); ++i) {
    if (old_texts[i].value != new_texts[i].value) {
      changes.push_back(old_texts[i].name + " " + old_texts[i].value + " -> " + new_texts[i].value);
    }
  }
  // Two pattern lists longer than a setting line shows may differ only past
  // what it shows; they are compared whole.
  if (before.blocking_address_patterns() != after.blocking_address_patterns()) {
    bool listed = false;
    for (const auto& change : changes) listed = listed || change.rfind("blocking_address_patterns ", 0) == 0;
    if (!listed) changes.push_back("blocking_address_patterns changed beyond what is shown");
  }
  return changes;
}

std::optional<Config> reloaded_config(const Config& running, const Config& reread) {
  if (!reread.problems().empty()) {
    log_error("Reload: config.json not applied; every setting stays as it was");
    return std::nullopt;
  }
  if (reread.port() != running.port()) {
    log_info("Reload: port %d needs a restart; still listening on %d", reread.port(), running.port());
  }
  Config next = reread.with_port(running.port());
  const auto changes = setting_changes(running, next);
  if (changes.empty()) {
    log_info("Reload: no setting changed");
  } else {
    std::string line = "Reload: ";
    for (std::size_t i = 0; i < changes.size(); ++i) line += (i == 0 ? "" : "; ") + changes[i];
    log_info(line);
  }
  return next;
}

}  // namespace app
