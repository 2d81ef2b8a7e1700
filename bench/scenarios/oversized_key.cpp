// oversized-key: Register with a key of --bits bits (65536 by default) and
// an exponent nearly as long; how long the server stops answering status
// queries while it works on it.

#include <algorithm>
#include <atomic>
#include <thread>

#include "bench/scenarios/hostile_target.hpp"
#include "bench/scenarios/scenarios.hpp"
#include "bench/suite/stamps.hpp"
#include "bench/suite/rsa_public_der.hpp"
#include "client/client.hpp"
#include "client/udp.hpp"
#include "protocol/protocol.hpp"

namespace bench {

namespace {

using namespace std::chrono_literals;
namespace header = ombrelin::protocol::header;

constexpr long default_key_bits = 65536;
constexpr long quick_key_bits = 8192;
constexpr int default_seconds = 30;
constexpr int quick_seconds = 3;
/// A fresh session is measured from when it was made; waiting this long
/// before sending the key keeps it within the default receive limits.
constexpr auto pause_before_key = 4s;
constexpr auto status_poll = 200ms;
constexpr auto answer_limit = 5000ms;

/// The longest time without a status answer while `busy` runs, polling every 200 ms.
template <typename Work>
double longest_status_gap_seconds(const std::string& host, std::uint16_t port, SteadyClock::duration limit, Work busy) {
  std::atomic<bool> done{false};
  std::thread worker([&] {
    busy();
    done = true;
  });
  const auto start = SteadyClock::now();
  auto last_answer = start;
  double longest = 0;
  while (!done && SteadyClock::now() - start < limit) {
    if (ombrelin::client::query_status(host, port, status_poll)) last_answer = SteadyClock::now();
    longest = std::max(longest, std::chrono::duration<double>(SteadyClock::now() - last_answer).count());
    std::this_thread::sleep_for(status_poll);
  }
  worker.join();
  return longest;
}

}  // namespace

void run_oversized_key(Generator& generator, std::vector<Row>& rows) {
  const long bits = generator.options().bits.value_or(generator.quick() ? quick_key_bits : default_key_bits);
  const int seconds =
      static_cast<int>(generator.options().seconds.value_or(generator.quick() ? quick_seconds : default_seconds));
  const auto target = hostile_target(generator, 20);
  const auto exponent_bits = static_cast<std::size_t>(bits > 1100 ? bits - 1000 : bits / 2);
  const std::string der = rsa_public_key_der(power_of_two_plus_one(static_cast<std::size_t>(bits - 1)),
                                             power_of_two_plus_one(exponent_bits));
  ombrelin::client::Client client;
  client.set_pacing(0);  // as fast as it can
  client.connect(target.server->host(), target.server->port());
  if (!client.wait_for(header::Admitted, answer_limit)) throw std::runtime_error("not admitted");
  client.send_login("", 0);
  client.wait_for(header::LoginUnknown, answer_limit);
  if (target.paced()) std::this_thread::sleep_for(pause_before_key);
  const auto sent = SteadyClock::now();
  bool answered = false;
  const double gap =
      longest_status_gap_seconds(target.server->host(), target.server->port(), std::chrono::seconds(seconds), [&] {
        client.send_register(der);
        answered = client.wait_for(header::LoginAccepted, std::chrono::seconds(seconds)).has_value();
      });
  Row row;
  row.scenario = "oversized-key";
  row.setting = format("Register with a %ld-bit key and a %zu-bit exponent (%zu bytes of DER), %s", bits,
                       exponent_bits + 1, der.size(), target.limits_text().c_str());
  row.figure = format("longest gap between status answers **%.2f s**", gap);
  row.reference = format("LoginAccepted %s after %.2f s; connection %s", answered ? "came" : "never came",
                         std::chrono::duration<double>(SteadyClock::now() - sent).count(),
                         client.peer_closed() ? "cut off" : "open");
  rows.push_back(row);
}

}  // namespace bench
