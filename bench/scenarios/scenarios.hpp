#pragma once

#include <string>
#include <vector>

#include "bench/suite/generator.hpp"
#include "bench/suite/table.hpp"

namespace bench {

/// Runs one scenario: it takes its server from the generator, measures,
/// stops it, and appends its rows to `rows`. It throws std::runtime_error
/// when it could not run (a connection or handshake that failed, a server
/// that ended, relays lost or reordered); rows appended before stay.
using ScenarioRun = void (*)(Generator& generator, std::vector<Row>& rows);

/// One scenario of ombrelin-bench, by the name given on its command line.
struct Scenario {
  const char* name;
  /// One line for --help.
  const char* summary;
  ScenarioRun run;
};

/// A name that stands for several scenarios.
struct ScenarioGroup {
  const char* name;
  const char* summary;
  std::vector<std::string> members;
};

/// Every scenario, in the order of the table.
const std::vector<Scenario>& all_scenarios();
/// The groups: "suite" (the default, bench/run.sh's table), "hostile", "all".
const std::vector<ScenarioGroup>& scenario_groups();

// Each runs the scenario of its name (registry.cpp says what it measures;
// the file of the same name, how).
void run_accept(Generator& generator, std::vector<Row>& rows);
void run_handshake(Generator& generator, std::vector<Row>& rows);
void run_storm(Generator& generator, std::vector<Row>& rows);
void run_chat(Generator& generator, std::vector<Row>& rows);
void run_movement(Generator& generator, std::vector<Row>& rows);
void run_memory(Generator& generator, std::vector<Row>& rows);
void run_load(Generator& generator, std::vector<Row>& rows);
void run_soak(Generator& generator, std::vector<Row>& rows);
void run_slow_readers(Generator& generator, std::vector<Row>& rows);
void run_status_flood(Generator& generator, std::vector<Row>& rows);
void run_datagram_flood(Generator& generator, std::vector<Row>& rows);
void run_oversized_key(Generator& generator, std::vector<Row>& rows);
void run_padded_key(Generator& generator, std::vector<Row>& rows);
void run_register_flood(Generator& generator, std::vector<Row>& rows);
void run_private_bomb(Generator& generator, std::vector<Row>& rows);
void run_deep_nesting(Generator& generator, std::vector<Row>& rows);
void run_tilde_flood(Generator& generator, std::vector<Row>& rows);
void run_forged_line(Generator& generator, std::vector<Row>& rows);
void run_reconnect_holders(Generator& generator, std::vector<Row>& rows);
void run_account_minting(Generator& generator, std::vector<Row>& rows);
void run_ungated_frames(Generator& generator, std::vector<Row>& rows);
void run_status_sources(Generator& generator, std::vector<Row>& rows);
void run_upgrade(Generator& generator, std::vector<Row>& rows);
void run_metrics_holders(Generator& generator, std::vector<Row>& rows);
void run_scrape_load(Generator& generator, std::vector<Row>& rows);

}  // namespace bench
