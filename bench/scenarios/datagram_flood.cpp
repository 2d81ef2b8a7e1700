// datagram-flood: a joined player sends chat messages as datagrams from its
// announced port; how many another player gets relayed.

#include <thread>

#include "bench/scenarios/scenarios.hpp"
#include "bench/suite/blocking_players.hpp"
#include "bench/suite/cpu_span.hpp"
#include "bench/suite/stamps.hpp"
#include "bench/suite/worker_pool.hpp"
#include "client/udp.hpp"
#include "protocol/protocol.hpp"

namespace bench {

namespace {

using namespace std::chrono_literals;
namespace header = ombrelin::protocol::header;

constexpr long default_datagrams = 5000;
constexpr long quick_datagrams = 1000;
/// Both joins handled before the flood, so that the listener knows the sender.
constexpr auto joins_settle = 300ms;
constexpr auto default_listening = 3s;
constexpr auto quick_listening = 1s;
constexpr auto receive_poll = 100ms;

}  // namespace

// Joins two players, sends the whole flood from one, then counts relays at the other for a fixed
// time. A shortfall is reported in the row as a figure, not thrown as a failure.
void run_datagram_flood(Generator& generator, std::vector<Row>& rows) {
  // An explicit datagram count wins over quick mode: with none given, quick sends 1000 and a full
  // run 5000.
  const long datagrams =
      generator.options().datagrams.value_or(generator.quick() ? quick_datagrams : default_datagrams);
  const auto server = generator.server(20);
  ombrelin::client::UdpSocket udp;
  // The socket has to exist before this join, which announces its port; the flood later leaves
  // from that same socket.
  auto sender = joined_player(generator.key(0), server->host(), server->port(), "sender", 0, udp.port());
  auto listener = joined_player(generator.key(1), server->host(), server->port(), "listener");
  std::this_thread::sleep_for(joins_settle);
  drain(*listener);
  drain(*sender);
  // Marked after the joins and the settling pause, so their CPU time stays out of the span.
  const CpuMark from = mark_cpu(server->pid(), generator.pool());
  const auto start = SteadyClock::now();
  for (long i = 0; i < datagrams; ++i) {
    udp.send_to(sender->datagram(header::Message, "{\"text\":\"" + std::to_string(i) + "\"}", true), server->host(),
                server->port());
  }
  const double elapsed = std::chrono::duration<double>(SteadyClock::now() - start).count();
  long relays = 0;
  // Counted from the end of sending and not extended by arrivals: the full 3 s (1 s if quick) pass
  // even if every relay is already in.
  const auto deadline = SteadyClock::now() + (generator.quick() ? quick_listening : default_listening);
  while (SteadyClock::now() < deadline) {
    const auto command = listener->receive(receive_poll);
    if (command && command->header() == header::MessageRelay) ++relays;
    drain(*sender);
  }
  // Covers sending and listening together, whereas `elapsed` covers the sending alone.
  const CpuSpan span(from, mark_cpu(server->pid(), generator.pool()));
  Row row;
  row.scenario = "datagram-flood";
  row.setting = format("a joined player sends %ld chat messages as encrypted datagrams from its announced port", datagrams);
  row.figure = format("**%ld** relays received by another player", relays);
  row.reference = format("sent in %.3f s", elapsed);
  row.server_cpu = span.server_text();
  row.generator_cpu = span.generator_text();
  rows.push_back(row);
}

}  // namespace bench
