// forged-line: a chat message whose comment holds a line feed and a forged
// "INFO: stop server" line; whether the log shows it as a line of its own.

#include <thread>

#include "bench/scenarios/hostile_target.hpp"
#include "bench/scenarios/scenarios.hpp"
#include "bench/suite/blocking_players.hpp"

namespace bench {

namespace {

using namespace std::chrono_literals;

constexpr const char* forged = "2000-01-01T00:00:00>  INFO: stop server";
constexpr auto settle_time = 1s;

}  // namespace

void run_forged_line(Generator& generator, std::vector<Row>& rows) {
  const auto target = hostile_target(generator, 20);
  if (!target.server->has_log()) throw std::runtime_error("forged-line reads the server's log: --log with --connect");
  auto sender = joined_player(generator.key(0), target.server->host(), target.server->port(), "forger",
                              target.pace_bytes_per_second);
  sender->send_message(std::string("{/*\n") + forged + "\n*/\"text\":\"hi\"}");
  std::this_thread::sleep_for(settle_time);
  const bool shown = target.server->log_text().find(std::string("\n") + forged + "\n") != std::string::npos;
  Row row;
  row.scenario = "forged-line";
  row.setting =
      format("a message whose comment holds a line feed and \"%s\", %s", forged, target.limits_text().c_str());
  row.figure = format("the log **%s** the forged line as a line of its own", shown ? "shows" : "does not show");
  rows.push_back(row);
}

}  // namespace bench
