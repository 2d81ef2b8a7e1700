// deep-nesting: a chat message of 65534 '['; whether the server still
// answers status queries afterwards.

#include <thread>

#include "bench/scenarios/scenarios.hpp"
#include "bench/suite/blocking_players.hpp"
#include "client/udp.hpp"

namespace bench {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t nesting_bytes = 65534;
constexpr auto settle_time = 1s;
constexpr auto status_limit = 2000ms;

}  // namespace

void run_deep_nesting(Generator& generator, std::vector<Row>& rows) {
  // 64 KiB in one message is far beyond any default receive limit: lifted,
  // so that the JSON reader is what meets it (a running
  // server's must be raised).
  const auto server = generator.server(20, ReceiveLimits::unreachable);
  auto sender = joined_player(generator.key(0), server->host(), server->port(), "nester");
  sender->send_message(std::string(nesting_bytes, '['));
  std::this_thread::sleep_for(settle_time);
  const bool alive = ombrelin::client::query_status(server->host(), server->port(), status_limit).has_value();
  const bool still_running = server->running();
  Row row;
  row.scenario = "deep-nesting";
  row.setting = format("a message of %zu '['", nesting_bytes);
  row.figure = format("the server **%s**", alive ? "still answers" : "no longer answers");
  row.reference = format("its process %s", still_running ? "runs" : "has ended");
  rows.push_back(row);
  if (!still_running) throw std::runtime_error("the server ended on a deeply nested message");
}

}  // namespace bench
