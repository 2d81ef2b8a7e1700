// register-flood: joined players move 4 times a second while one client
// sends Login and Register back to back (reconnecting when cut off); the
// players' relay latency, the accounts the flooder made, the server's memory.

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "bench/scenarios/hostile_target.hpp"
#include "bench/scenarios/scenarios.hpp"
#include "bench/suite/stamps.hpp"
#include "bench/suite/blocking_players.hpp"
#include "bench/suite/latency_histogram.hpp"
#include "client/client.hpp"
#include "client/messages.hpp"
#include "protocol/protocol.hpp"

namespace bench {

namespace {

using namespace std::chrono_literals;
namespace header = ombrelin::protocol::header;

constexpr int default_players = 20;
constexpr int quick_players = 5;
constexpr int default_seconds = 30;
constexpr int quick_seconds = 2;
constexpr int moves_per_second = 4;
// The longest wait of one receive. It has to stay well under the 250 ms between moves, because the
// same thread sends them and also looks at the stop flag between receives.
constexpr auto receive_poll = 20ms;
constexpr auto reconnect_pause = 100ms;
constexpr auto flood_pause = 1ms;

// Truncating to 32 bits makes the value wrap after about 49.7 days. Differences taken in
// std::uint32_t stay right across the wrap: 5 - 4294967290 gives 11.
std::uint32_t now_ms32() {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now().time_since_epoch()).count());
}

}  // namespace

void run_register_flood(Generator& generator, std::vector<Row>& rows) {
  const int players_wanted =
      static_cast<int>(generator.options().clients.value_or(generator.quick() ? quick_players : default_players));
  const int seconds =
      static_cast<int>(generator.options().seconds.value_or(generator.quick() ? quick_seconds : default_seconds));
  const auto target = hostile_target(generator, players_wanted + 20);
  const std::string host = target.server->host();
  const std::uint16_t port = target.server->port();
  // Sized before the threads start, so each joining thread writes its own slot and the vector
  // never reallocates under them.
  std::vector<std::unique_ptr<ombrelin::client::Client>> players(static_cast<std::size_t>(players_wanted));
  {
    std::vector<std::thread> joining;
    // An exception that left a thread's function would end the process, so its text is kept here
    // and thrown again after the joins. With several failures the last one written is reported.
    std::mutex failure_mutex;
    std::string failure;
    for (int i = 0; i < players_wanted; ++i) {
      joining.emplace_back([&, i] {
        try {
          players[static_cast<std::size_t>(i)] = joined_player(generator.key(static_cast<std::size_t>(i)), host, port,
                                                               "p" + std::to_string(i), target.pace_bytes_per_second);
        } catch (const std::exception& error) {
          std::lock_guard<std::mutex> lock(failure_mutex);
          failure = error.what();
        }
      });
    }
    for (auto& thread : joining) thread.join();
    if (!failure.empty()) throw std::runtime_error("a player could not join: " + failure);
  }
  // Taken once the players are in, so the change reported at the end leaves out the cost of their
  // own joining.
  const long rss_before = server_rss_kib(*target.server);
  std::atomic<bool> stop{false};
  std::mutex latencies_mutex;
  LatencyHistogram latencies;
  std::atomic<int> cut_off{0};
  std::vector<std::thread> moving;
  for (auto& player : players) {
    // The thread borrows the client through a raw pointer; `players` owns it and outlives the join
    // below.
    moving.emplace_back([&, client = player.get()] {
      auto next_move = SteadyClock::now();
      LatencyHistogram mine;
      while (!stop && !client->peer_closed()) {
        if (SteadyClock::now() >= next_move) {
          const std::uint32_t t = now_ms32();
          // The send time travels in the first two fields of the move, high half first: 0x00012345
          // goes out as 1 and 0x2345. The relay brings both back, so no table of sent moves is
          // needed.
          client->send_move({static_cast<std::uint16_t>(t >> 16), static_cast<std::uint16_t>(t & 0xFFFF), 0, 0, 0});
          // Counted from the due time and not from now, so a late turn does not lower the average
          // rate.
          next_move += std::chrono::milliseconds(1000 / moves_per_second);
        }
        const auto command = client->receive(receive_poll);
        if (command && command->header() == header::MoveRelay) {
          const auto relay = ombrelin::client::parse_move_relay(command->body());
          if (relay) {
            const std::uint32_t sent = (std::uint32_t{relay->record.first} << 16) | relay->record.second;
            // Milliseconds times 1000, because the histogram holds microseconds; the resolution
            // stays 1 ms.
            mine.record(static_cast<std::int64_t>(now_ms32() - sent) * 1000);
          }
        }
      }
      if (client->peer_closed()) ++cut_off;
      // Each thread records into its own histogram and takes the lock once at its end, so locking
      // does not disturb the latencies.
      std::lock_guard<std::mutex> lock(latencies_mutex);
      latencies.merge(mine);
    });
  }
  int accounts = 0;
  int connections = 0;
  const auto end = SteadyClock::now() + std::chrono::seconds(seconds);
  while (SteadyClock::now() < end) {
    // A fresh client for every connection; the outer loop comes back here whenever the server cuts
    // the flooder off or a send fails.
    ombrelin::client::Client flooder(generator.key(0));
    flooder.set_pacing(0);  // as fast as it can
    try {
      flooder.connect(host, port);
    } catch (const std::exception&) {
      // A refused connection is not counted. The pause keeps this loop from spinning while the
      // server turns the flooder away.
      std::this_thread::sleep_for(reconnect_pause);
      continue;
    }
    ++connections;
    while (SteadyClock::now() < end && !flooder.peer_closed()) {
      if (!flooder.send_login("", 0) || !flooder.send_register()) break;
      // Take what arrived without waiting for it.
      while (const auto frame = flooder.receive_frame(0ms)) {
        // Accounts are counted by the LoginAccepted replies read here, not by the Registers sent.
        if (frame->command && frame->command->header() == header::LoginAccepted) ++accounts;
      }
      std::this_thread::sleep_for(flood_pause);
    }
  }
  // Set before the joins, since a player whose connection stays open leaves its loop only on this
  // flag. After the joins the histogram is read without the lock.
  stop = true;
  for (auto& thread : moving) thread.join();
  Row row;
  row.scenario = "register-flood";
  row.setting = format(
      "%d players moving %d times a second while one client sends Login and Register back to back "
      "for %d s, %s",
      players_wanted, moves_per_second, seconds, target.limits_text().c_str());
  row.figure = format(
      "players' relay latency p50 **%.0f ms**, p99 **%.0f ms**, max %.0f ms over %llu relays; "
      "players cut off %d",
      static_cast<double>(latencies.percentile_us(0.5)) / 1000.0,
      static_cast<double>(latencies.percentile_us(0.99)) / 1000.0, static_cast<double>(latencies.max_us()) / 1000.0,
      static_cast<unsigned long long>(latencies.count()), cut_off.load());
  row.reference = format("flooder connections %d, accounts it made %d; ", connections, accounts) +
                  rss_change_text(*target.server, rss_before);
  rows.push_back(row);
}

}  // namespace bench
