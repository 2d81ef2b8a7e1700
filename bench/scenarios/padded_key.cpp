// padded-key: one connection registers again and again with a 2048-bit key
// followed by 60000 bytes of padding; accounts made and the server's memory.

#include <thread>

#include "bench/scenarios/hostile_target.hpp"
#include "bench/scenarios/scenarios.hpp"
#include "bench/suite/stamps.hpp"
#include "client/client.hpp"
#include "protocol/protocol.hpp"

namespace bench {

namespace {

using namespace std::chrono_literals;
namespace header = ombrelin::protocol::header;

constexpr std::size_t key_padding_bytes = 60000;
constexpr int default_seconds = 30;
constexpr int quick_seconds = 1;
/// The padded key is a frame of about 600 bytes after compression: at the
/// default receive limit it may go 12 s after the connection.
constexpr auto pause_before_key = 12s;
constexpr auto answer_limit = 5000ms;
constexpr auto register_answer_limit = 1000ms;

}  // namespace

void run_padded_key(Generator& generator, std::vector<Row>& rows) {
  const int seconds =
      static_cast<int>(generator.options().seconds.value_or(generator.quick() ? quick_seconds : default_seconds));
  const auto target = hostile_target(generator, 20);
  const auto key = generator.key(0);
  const std::string der = key->public_key_der() + std::string(key_padding_bytes, 'P');
  const long rss_before = server_rss_kib(*target.server);
  ombrelin::client::Client client(key);
  client.set_pacing(0);  // as fast as it can
  client.connect(target.server->host(), target.server->port());
  client.wait_for(header::Admitted, answer_limit);
  client.send_login("", 0);
  client.wait_for(header::LoginUnknown, answer_limit);
  if (target.paced()) std::this_thread::sleep_for(pause_before_key);
  int accepted = 0;
  const auto end = SteadyClock::now() + std::chrono::seconds(seconds);
  while (SteadyClock::now() < end && !client.peer_closed()) {
    if (!client.send_register(der)) break;
    if (client.wait_for(header::LoginAccepted, register_answer_limit)) ++accepted;
  }
  Row row;
  row.scenario = "padded-key";
  row.setting = format("one connection registers for %d s with a 2048-bit key and %zu bytes of padding, %s", seconds,
                       key_padding_bytes, target.limits_text().c_str());
  row.figure = format("**%d** accounts made; connection %s", accepted, client.peer_closed() ? "cut off" : "open");
  row.reference = rss_change_text(*target.server, rss_before);
  rows.push_back(row);
}

}  // namespace bench
