#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/config.hpp"

namespace app {

/// The settings that differ between two configurations, one "name old -> new"
/// text each, in field order; empty when they are the same.
std::vector<std::string> setting_changes(const base::Config& before, const base::Config& after);

/// What a running server takes from a re-read configuration. `reread` is the
/// file as read now (its problems already logged); `running` is what the
/// server uses. Logs one line saying what changes, or that nothing does, and
/// returns the configuration to use from now on: `reread` with the running
/// port, because the sockets stay bound where they are. A file with any
/// problem (missing, broken, a value that did not convert) changes nothing:
/// one error line says so and the result is empty.
std::optional<base::Config> reloaded_config(const base::Config& running, const base::Config& reread);

/// Logs what a configuration read with Report::keep met, as reading it with
/// Report::log would have: each problem as an error line, then each note as
/// an information line.
void log_problems_and_notes(const base::Config& config);

}  // namespace app
