// private-bomb: a chat message whose "private" list names one victim
// --entries times (31999 by default); what the victim receives.

#include "bench/scenarios/scenarios.hpp"
#include "bench/suite/blocking_players.hpp"
#include "bench/suite/stamps.hpp"
#include "protocol/protocol.hpp"

namespace bench {

namespace {

using namespace std::chrono_literals;
namespace header = ombrelin::protocol::header;

constexpr long default_entries = 31999;
constexpr auto default_listening = 5s;
constexpr auto quick_listening = 1s;
constexpr auto receive_poll = 100ms;

}  // namespace

void run_private_bomb(Generator& generator, std::vector<Row>& rows) {
  const long entries = generator.options().entries.value_or(default_entries);
  // The message is far beyond any default receive limit: the scenario is
  // about what the chat handler makes of it, so the limits are lifted (a
  // running server's must be raised).
  const auto server = generator.server(20, ReceiveLimits::unreachable);
  auto victim = joined_player(generator.key(0), server->host(), server->port(), "victim");
  auto sender = joined_player(generator.key(1), server->host(), server->port(), "sender");
  const std::string id = std::to_string(victim->user_id());
  std::string json = "{\"private\":[";
  for (long i = 0; i < entries; ++i) json += (i ? "," : "") + id;
  json += "],\"text\":\"x\"}";
  sender->send_message(json);
  int relays = 0;
  const auto end = SteadyClock::now() + (generator.quick() ? quick_listening : default_listening);
  while (SteadyClock::now() < end && !victim->peer_closed()) {
    const auto command = victim->receive(receive_poll);
    if (command && command->header() == header::MessageRelay) ++relays;
  }
  Row row;
  row.scenario = "private-bomb";
  row.setting = format("a message whose \"private\" list names one victim %ld times (%zu bytes)", entries, json.size());
  row.figure = format("the victim received **%d** relays", relays);
  row.reference = format("the victim was %s", victim->peer_closed() ? "cut off" : "still connected");
  rows.push_back(row);
}

}  // namespace bench
