// account-minting: beside joined players who move, a few loops connect, log
// in, register (and join) and close, again and again, from one address or
// from many loopback addresses (127.0.x.y) over one /24 or many; the accounts
// the server keeps, how many of the players who left the room before lost
// theirs, its memory growth, the Revision frames each player receives and the
// players' move relay latency.

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "bench/scenarios/hostile_target.hpp"
#include "bench/scenarios/scenarios.hpp"
#include "bench/suite/blocking_players.hpp"
#include "bench/suite/cpu_span.hpp"
#include "bench/suite/latency_histogram.hpp"
#include "bench/suite/stamps.hpp"
#include "bench/suite/worker_pool.hpp"
#include "client/client.hpp"
#include "client/messages.hpp"
#include "protocol/protocol.hpp"

namespace bench {

namespace {

using namespace std::chrono_literals;
namespace header = ombrelin::protocol::header;

constexpr int default_players = 20;
constexpr int default_loops = 8;
constexpr int quick_loops = 4;
constexpr int default_seconds = 30;
constexpr int quick_seconds = 2;
constexpr int default_quiet_seconds = 5;
constexpr int quick_quiet_seconds = 1;
/// The limits docs/operating.md gives for rooms whose clients send keys at once.
constexpr const char* minting_limits = "\"receive_limit_1\": 20000,\n  \"receive_limit_2\": 50000";
constexpr int moves_per_second = 4;
constexpr auto receive_poll = 20ms;
/// A loop's waits for each answer; a Register the server drops has none.
constexpr auto answer_limit = 500ms;
constexpr auto reconnect_pause = 10ms;
/// Disconnects the server still handles after the loops stop.
constexpr auto before_census = 1s;
/// The players read the Revisions of each other's joins before anything is counted.
constexpr auto settling = 1s;
/// A Join answer lists every account kept; with many that takes a while.
constexpr auto census_limit = 60000ms;
/// Players who join and leave before the loops: the room's history, whose
/// accounts the store keeps for the purge delay unless new ones push them out.
constexpr int default_departed = 50;
constexpr int quick_departed = 5;
/// Source addresses of the loops that take many, in addresses.
constexpr int many_addresses = 100;
constexpr int quick_many_addresses = 10;
/// The first loopback network the many addresses come from: 127.0.1.0/24 on.
constexpr int first_source_network = 1;

/// Where the loops connect from: 127.0.0.1 (no addresses), or `addresses`
/// loopback addresses spread over `networks` /24s, taken in turn.
struct Sources {
  int addresses = 0;
  int networks = 1;

  /// The `n`th source address, or "" for the system's choice.
  std::string address(long long n) const {
    if (addresses == 0) return std::string();
    const long long i = n % addresses;
    return "127.0." + std::to_string(first_source_network + i % networks) + "." + std::to_string(1 + i / networks);
  }
  std::string text() const {
    if (addresses == 0) return "127.0.0.1";
    return format("%d addresses over %d /24%s (127.0.x.y)", addresses, networks, networks == 1 ? "" : "s");
  }
};

/// The players' counters, per player thread and merged at the end.
struct PlayerTally {
  std::mutex mutex;
  LatencyHistogram quiet;
  LatencyHistogram minting;
  std::atomic<long long> quiet_revisions{0};
  std::atomic<long long> minting_revisions{0};
  std::atomic<int> cut_off{0};
};

enum class Phase { settling, quiet, minting, done };

/// What one minting loop does once: true when the server made an account.
bool mint_once(const std::shared_ptr<const ombrelin::client::ClientKey>& key, const std::string& host,
               std::uint16_t port, bool join, const std::string& source) {
  ombrelin::client::Client minter(key);
  // A handshake is some 600 bytes, far within the room's limits of 20000 a
  // second: paced to the default limit instead, each would take seconds.
  minter.set_pacing(0);
  minter.set_source_address(source);
  try {
    minter.connect(host, port);
  } catch (const std::exception&) {
    std::this_thread::sleep_for(reconnect_pause);
    return false;
  }
  if (!minter.wait_for(header::Admitted, answer_limit) || !minter.send_login("", 0) ||
      !minter.wait_for(header::LoginUnknown, answer_limit) || !minter.send_register()) {
    return false;
  }
  const auto accepted = minter.wait_for(header::LoginAccepted, answer_limit);
  if (!accepted) return false;
  if (join) {
    const auto message = ombrelin::client::parse_login_accepted(accepted->body());
    // Its answer comes once the Join was handled, so closing then loses nothing.
    if (message && minter.send_join({{ombrelin::protocol::property::name, "minted"}})) {
      minter.round_trip(message->id, answer_limit);
    }
  }
  minter.close();
  return true;
}

/// The accounts the server keeps: every user a fresh player's Join answer names.
std::set<std::uint32_t> census(Generator& generator, const ServerUnderTest& server) {
  auto counter = joined_player(generator.key(0), server.host(), server.port(), "census");
  const auto seen = counter->round_trip(census_limit);
  if (!seen) throw std::runtime_error("the census player's Join answer did not come");
  std::set<std::uint32_t> users;
  for (const auto& command : *seen) {
    if (command.header() != header::Revision) continue;
    if (const auto revision = ombrelin::client::parse_revision(command.body())) users.insert(revision->id);
  }
  return users;
}

void run_one(Generator& generator, std::vector<Row>& rows, bool join, const Sources& sources = Sources()) {
  const bool quick = generator.quick();
  const int players_wanted = static_cast<int>(generator.options().clients.value_or(default_players));
  const int loops = quick ? quick_loops : default_loops;
  const int seconds = static_cast<int>(generator.options().seconds.value_or(quick ? quick_seconds : default_seconds));
  const int quiet_seconds = quick ? quick_quiet_seconds : default_quiet_seconds;
  const auto server = generator.configured_server(players_wanted + loops + 20, ReceiveLimits::defaults, minting_limits);
  const std::string host = server->host();
  const std::uint16_t port = server->port();
  std::vector<std::unique_ptr<ombrelin::client::Client>> players(static_cast<std::size_t>(players_wanted));
  {
    std::vector<std::thread> joining;
    std::mutex failure_mutex;
    std::string failure;
    for (int i = 0; i < players_wanted; ++i) {
      joining.emplace_back([&, i] {
        try {
          players[static_cast<std::size_t>(i)] =
              joined_player(generator.key(static_cast<std::size_t>(i)), host, port, "p" + std::to_string(i));
        } catch (const std::exception& error) {
          std::lock_guard<std::mutex> lock(failure_mutex);
          failure = error.what();
        }
      });
    }
    for (auto& thread : joining) thread.join();
    if (!failure.empty()) throw std::runtime_error("a player could not join: " + failure);
  }
  // The room's history: players who came, joined and left.
  std::vector<std::uint32_t> departed;
  const int departed_wanted = quick ? quick_departed : default_departed;
  for (int i = 0; i < departed_wanted; ++i) {
    auto leaver = joined_player(generator.key(0), host, port, "d" + std::to_string(i));
    if (!leaver->round_trip(answer_limit)) throw std::runtime_error("a departing player's Join was not answered");
    departed.push_back(leaver->user_id());
    leaver->close();
  }
  std::atomic<Phase> phase{Phase::settling};
  PlayerTally tally;
  std::vector<std::thread> moving;
  for (auto& player : players) {
    moving.emplace_back([&, client = player.get()] {
      auto next_move = SteadyClock::now();
      LatencyHistogram quiet;
      LatencyHistogram minting;
      while (phase != Phase::done && !client->peer_closed()) {
        const auto now = SteadyClock::now();
        if (now >= next_move) {
          client->send_move(stamped_move(micros_since_epoch(now)));
          next_move += std::chrono::milliseconds(1000 / moves_per_second);
        }
        const auto command = client->receive(receive_poll);
        if (!command) continue;
        const Phase now_in = phase;
        if (now_in == Phase::settling) continue;
        const bool during_minting = now_in == Phase::minting;
        if (command->header() == header::Revision) {
          ++(during_minting ? tally.minting_revisions : tally.quiet_revisions);
        } else if (command->header() == header::MoveRelay) {
          if (const auto relay = ombrelin::client::parse_move_relay(command->body())) {
            const auto us = micros_since_epoch(SteadyClock::now()) - stamped_move_us(relay->record);
            (during_minting ? minting : quiet).record(us);
          }
        }
      }
      if (client->peer_closed()) ++tally.cut_off;
      std::lock_guard<std::mutex> lock(tally.mutex);
      tally.quiet.merge(quiet);
      tally.minting.merge(minting);
    });
  }
  std::this_thread::sleep_for(settling);
  phase = Phase::quiet;
  std::this_thread::sleep_for(std::chrono::seconds(quiet_seconds));
  const long rss_before = server_rss_kib(*server);
  const CpuMark from = mark_cpu(server->pid(), generator.pool());
  phase = Phase::minting;
  const auto start = SteadyClock::now();
  const auto end = start + std::chrono::seconds(seconds);
  std::atomic<long long> made{0};
  std::atomic<long long> attempts{0};
  std::vector<std::thread> minting;
  for (int i = 0; i < loops; ++i) {
    minting.emplace_back([&, i] {
      const auto key = generator.key(static_cast<std::size_t>(i));
      while (SteadyClock::now() < end) {
        const long long attempt = attempts++;
        if (mint_once(key, host, port, join, sources.address(attempt))) ++made;
      }
    });
  }
  for (auto& thread : minting) thread.join();
  const double elapsed = std::chrono::duration<double>(SteadyClock::now() - start).count();
  const long rss_after = server_rss_kib(*server);
  const CpuSpan span(from, mark_cpu(server->pid(), generator.pool()));
  phase = Phase::done;
  for (auto& thread : moving) thread.join();
  if (!server->running()) throw std::runtime_error("the server ended under the minting");
  std::this_thread::sleep_for(before_census);
  const std::set<std::uint32_t> users = census(generator, *server);
  const long kept = static_cast<long>(users.size());
  const long evicted = static_cast<long>(
      std::count_if(departed.begin(), departed.end(), [&](std::uint32_t id) { return users.count(id) == 0; }));
  const double players_count = static_cast<double>(std::max(players_wanted, 1));
  Row row;
  row.scenario = "account-minting";
  row.setting = format(
      "%d loops from %s of connect, Login, Register%s, close for %d s beside %d joined players moving %d "
      "times a second, after %d players joined and left; limits 20000 / 50000 bytes/s",
      loops, sources.text().c_str(), join ? ", Join" : "", seconds, players_wanted, moves_per_second, departed_wanted);
  row.figure = format(
      "accounts kept **%ld** (%lld made in %lld loops, %.0f/s); departed players' accounts evicted **%ld / %d**; "
      "server RSS **%+.1f MB/min** (%ld -> %ld KiB)",
      kept, made.load(), attempts.load(), static_cast<double>(made.load()) / elapsed, evicted, departed_wanted,
      static_cast<double>(rss_after - rss_before) / 1024.0 * 60.0 / elapsed, rss_before, rss_after);
  row.reference = format(
      "Revision frames per player per second **%.0f** (%.1f before); players' move p99 **%.2f ms** (%.2f ms before), "
      "players cut off %d",
      static_cast<double>(tally.minting_revisions.load()) / players_count / elapsed,
      static_cast<double>(tally.quiet_revisions.load()) / players_count / quiet_seconds,
      static_cast<double>(tally.minting.percentile_us(0.99)) / 1000.0,
      static_cast<double>(tally.quiet.percentile_us(0.99)) / 1000.0, tally.cut_off.load());
  row.server_cpu = span.server_text();
  row.generator_cpu = span.generator_text();
  rows.push_back(row);
}

}  // namespace

void run_account_minting(Generator& generator, std::vector<Row>& rows) {
  run_one(generator, rows, false);
  run_one(generator, rows, true);
  // Many addresses, each within its own budget: in one network, and spread
  // over as many networks as addresses.
  const int addresses = generator.quick() ? quick_many_addresses : many_addresses;
  run_one(generator, rows, true, Sources{addresses, 1});
  run_one(generator, rows, true, Sources{addresses, addresses});
}

}  // namespace bench
