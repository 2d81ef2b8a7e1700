#include "bench/scenarios/scenarios.hpp"

namespace bench {

const std::vector<Scenario>& all_scenarios() {
  static const std::vector<Scenario> scenarios = {
      {"accept", "200 clients connect at once: connect to Admitted, p50 and p99", run_accept},
      {"handshake", "Login, Register, Hello with 32 at a time: handshakes per second beside RSA signatures per second",
       run_handshake},
      {"storm",
       "20 players moving while 1000 clients connect at once and do Login, Register, Hello: the players' relay "
       "latency before and during the crowd",
       run_storm},
      {"chat", "one sender, N encrypted receivers: server CPU per delivered relay, beside redis-server PUBLISH",
       run_chat},
      {"movement", "N players sending 6 Moves a second: relay latency and the server's share of a core", run_movement},
      {"memory", "idle joined sessions: resident memory per session", run_memory},
      {"load", "players moving and chatting at fixed rates: relay latencies of both, relays against those expected",
       run_load},
      {"soak", "a long run with players leaving and coming back: memory growth, every chat relay in order, ERROR lines",
       run_soak},
      {"slow-readers",
       "players that stop reading under a talker: kernel send memory, RSS, sockets; a reader that "
       "catches up",
       run_slow_readers},
      {"status-flood", "one source sends status queries as fast as it can: answers, bytes out per byte in",
       run_status_flood},
      {"datagram-flood", "a player sends chat messages as datagrams: relays another player receives",
       run_datagram_flood},
      {"oversized-key", "Register with a huge key: the longest gap between status answers", run_oversized_key},
      {"padded-key", "Register again and again with a padded key: accounts made, memory growth", run_padded_key},
      {"register-flood", "players move while one client sends Login and Register back to back: their latency",
       run_register_flood},
      {"private-bomb", "a \"private\" list naming one victim many times: what the victim receives", run_private_bomb},
      {"deep-nesting", "a message of 65534 '[': whether the server still answers", run_deep_nesting},
      {"tilde-flood", "bytes of 0x7E: log bytes per received byte", run_tilde_flood},
      {"forged-line", "a line feed and a forged log line in a message's comment: whether the log shows it",
       run_forged_line},
      {"reconnect-holders",
       "40 connections of one address hold a room of 20, reconnecting at once: probes from another address "
       "admitted, log bytes per second",
       run_reconnect_holders},
      {"account-minting",
       "loops of connect, Login, Register (Join), close from one address beside moving players: accounts kept, "
       "memory growth, Revisions per player, move p99",
       run_account_minting},
      {"ungated-frames",
       "a connection that never logs in streams empty, undecodable or command frames: bytes and time until it is "
       "reset, a player's round trip",
       run_ungated_frames},
      {"status-sources",
       "status floods from many source addresses over a few or many /24s: the share of a browser's queries answered",
       run_status_sources},
      {"metrics-holders",
       "16 connections trickling a head, then thousands sending nothing, hold the metrics listener while a scraper "
       "scrapes; 8 idle connections hold the admin console: scrapes answered, the operator's wait",
       run_metrics_holders},
      {"scrape-load",
       "a room of joined sessions scraped back to back, then 1900 times a second: server CPU per scrape, its share "
       "of a core",
       run_scrape_load},
      {"upgrade",
       "players moving and chatting while the server is upgraded in place (SIGUSR2), then given new binaries that "
       "crash, exit or hang: dropped connections, relays lost, duplicated or reordered, revisions changed, the "
       "longest relay gap, the pause of each",
       run_upgrade},
  };
  return scenarios;
}

const std::vector<ScenarioGroup>& scenario_groups() {
  static const std::vector<ScenarioGroup> groups = [] {
    std::vector<ScenarioGroup> made = {
        {"suite",
         "accept, handshake, storm, chat, movement, memory: bench/run.sh's table (the default)",
         {"accept", "handshake", "storm", "chat", "movement", "memory"}},
        {"hostile",
         "slow-readers to scrape-load: what hostile peers cost the server",
         {"slow-readers", "status-flood", "datagram-flood", "oversized-key", "padded-key", "register-flood",
          "private-bomb", "deep-nesting", "tilde-flood", "forged-line", "reconnect-holders", "account-minting",
          "ungated-frames", "status-sources", "metrics-holders", "scrape-load"}},
        {"all", "every scenario, in the order above", {}},
    };
    for (const auto& scenario : all_scenarios()) made.back().members.push_back(scenario.name);
    return made;
  }();
  return groups;
}

}  // namespace bench
