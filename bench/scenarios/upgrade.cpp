// upgrade: N joined players move 6 times a second and a few of them chat,
// while a few more peers never read and have their output queued, fed by
// private messages until the server holds about 8 MiB for them in all; the
// server is upgraded in place three times (SIGUSR2, the binary it was
// started from) while they do. Every receiver checks every sender's relays
// one by one: none lost, none twice, none out of order; the accounts'
// revisions are the same before and after; and the longest gap in any
// player's relays, the time from each signal to serving again and the bytes
// queued at each handover are measured. Then three upgrades to a new binary
// that fails before it confirms (it crashes, exits, hangs) are given up on,
// the room served on by the image before: the same checks hold, and the time
// the room did not serve for each is measured.

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <unordered_map>

#include "bench/scenarios/scenarios.hpp"
#include "bench/suite/blocking_players.hpp"
#include "bench/suite/move_driver.hpp"
#include "bench/suite/room.hpp"
#include "bench/suite/stamps.hpp"
#include "bench/suite/worker_pool.hpp"
#include "client/messages.hpp"
#include "network/encoding.hpp"
#include "protocol/protocol.hpp"
#include "tests/support/net.hpp"

namespace bench {

namespace {

namespace header = ombrelin::protocol::header;

constexpr double moves_per_second = 6.0;
// Every this many players, one chats once a second.
constexpr std::size_t players_per_chatter = 50;
constexpr std::chrono::milliseconds chat_period{1000};
// Accounts in the room besides the players' (left by players who have gone),
// made by joining and leaving in batches; the quick form makes none.
constexpr std::size_t extra_accounts = 9500;
constexpr std::size_t extra_batch = 2000;

// Peers that never read, and what the server is to hold queued for them
// in all at each upgrade, fed by private messages of feed_text_bytes.
constexpr std::size_t sleepers = 8;
constexpr std::size_t quick_sleepers = 2;
constexpr std::size_t queued_target_bytes = 8 * 1024 * 1024;
constexpr std::size_t quick_queued_target_bytes = 1024 * 1024;
constexpr std::size_t feed_text_bytes = 200;
// The feeding stops here whether or not the target is reached.
constexpr std::chrono::seconds feed_limit{20};
constexpr std::chrono::seconds quick_feed_limit{2};
constexpr int upgrades = 3;
// The new binaries that fail, in the order they are tried after the upgrades
// that succeed: the shell after the check, as the directory's upgrade-binary.
struct FailingBinary {
  const char* name;
  const char* after_check;
};
constexpr FailingBinary failing_binaries[] = {
    {"crashes", "kill -SEGV $$\n"},
    {"exits", "exit 1\n"},
    {"hangs", "exec sleep 600\n"},
};
// How long the server given a hanging binary waits for its confirmation:
// set for the server this scenario starts (one it is pointed at keeps its own).
constexpr const char* hang_bound_ms = "2000";

// One receiver's view of one sender: the last number seen and what was wrong.
struct SenderSeen {
  std::uint32_t last = 0;
  std::uint64_t received = 0;
};

// What one receiver saw, kept on its thread.
struct ReceiverState {
  std::unordered_map<std::uint32_t, SenderSeen> moves;
  std::unordered_map<std::uint32_t, SenderSeen> chats;
  SteadyClock::time_point last_relay{};
  SteadyClock::duration longest_gap{};
};

// What one thread's receivers saw.
struct ThreadSeen {
  std::unordered_map<const GameConnection*, ReceiverState> receivers;
  std::uint64_t duplicated = 0;
  std::uint64_t reordered = 0;
  // The revisions the probe's Join answer gave, when it is on this thread,
  // and whether the answer is complete (its UserData has come).
  std::map<std::uint32_t, std::uint32_t> revisions;
  bool answered = false;
};

// A number that travels in a Move's last two fields (16 bits: a run sends
// far fewer Moves per player) and a chat text's digits.
std::uint32_t move_number(const ombrelin::client::MoveRecord& record) {
  return (static_cast<std::uint32_t>(record.fourth) << 8) | record.fifth;
}

std::string chat_body(std::uint32_t number) { return "{\"text\":\"" + std::to_string(number) + "\"}"; }

std::optional<std::uint32_t> chat_number(const std::string& message) {
  static const std::regex pattern(R"re(^\{"text":"([0-9]+)"\}$)re");
  std::smatch match;
  if (!std::regex_match(message, match, pattern)) return std::nullopt;
  return static_cast<std::uint32_t>(std::stoul(match[1]));
}

void note(SenderSeen& seen, std::uint32_t number, ThreadSeen& thread) {
  ++seen.received;
  if (number == seen.last) {
    ++thread.duplicated;
  } else if (number < seen.last) {
    ++thread.reordered;
  } else {
    seen.last = number;
  }
}

// What the log says of the upgrades so far, in order.
struct UpgradeLines {
  std::vector<double> paused_ms;
  // The pid each upgrade done names, in order.
  std::vector<pid_t> pids;
  // What each failure after the pause left the room without serving.
  std::vector<double> fallback_paused_ms;
  std::vector<std::uint64_t> queued_bytes;
  std::vector<std::string> failures;
  std::size_t ended() const { return paused_ms.size() + failures.size(); }
};

UpgradeLines upgrade_lines(const std::string& log) {
  static const std::regex done(R"re(Upgrade done: .* did not serve for ([0-9.]+) ms)re");
  static const std::regex as_pid(R"re(Upgrade done: .* as pid ([0-9]+),)re");
  static const std::regex fallback(R"re(Upgrade not done: [^\n]* serves on, the room did not serve for ([0-9.]+) ms)re");
  static const std::regex failed(R"re(Upgrade not done: ([^\n]*))re");
  static const std::regex handed(R"re(Upgrade hands over [0-9]+ sessions with ([0-9]+) bytes queued)re");
  UpgradeLines lines;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), done); it != std::sregex_iterator(); ++it) {
    lines.paused_ms.push_back(std::stod((*it)[1]));
  }
  for (auto it = std::sregex_iterator(log.begin(), log.end(), as_pid); it != std::sregex_iterator(); ++it) {
    lines.pids.push_back(static_cast<pid_t>(std::stol((*it)[1])));
  }
  for (auto it = std::sregex_iterator(log.begin(), log.end(), fallback); it != std::sregex_iterator(); ++it) {
    lines.fallback_paused_ms.push_back(std::stod((*it)[1]));
  }
  for (auto it = std::sregex_iterator(log.begin(), log.end(), failed); it != std::sregex_iterator(); ++it) {
    lines.failures.push_back((*it)[1]);
  }
  for (auto it = std::sregex_iterator(log.begin(), log.end(), handed); it != std::sregex_iterator(); ++it) {
    lines.queued_bytes.push_back(std::stoull((*it)[1]));
  }
  return lines;
}

// The bytes on the server's established connections that the kernel holds:
// the server's send queues and its peers' receive queues, as ss reports them.
std::uint64_t kernel_held_bytes(std::uint16_t port) {
  const std::string command = "ss -tnH state established '( sport = :" + std::to_string(port) +
                              " or dport = :" + std::to_string(port) + " )' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return 0;
  const std::string server_side = ":" + std::to_string(port);
  std::uint64_t held = 0;
  char line[512];
  while (std::fgets(line, sizeof line, pipe)) {
    unsigned long long receive = 0;
    unsigned long long send = 0;
    char local[256] = {};
    if (std::sscanf(line, "%llu %llu %255s", &receive, &send, local) != 3) continue;
    const std::string local_address = local;
    const bool ours = local_address.size() > server_side.size() &&
                      local_address.compare(local_address.size() - server_side.size(), server_side.size(),
                                            server_side) == 0;
    held += ours ? send : receive;
  }
  ::pclose(pipe);
  return held;
}

}  // namespace

void run_upgrade(Generator& generator, std::vector<Row>& rows) {
  WorkerPool& pool = generator.pool();
  const bool quick = generator.quick();
  const std::size_t players = quick ? 100 : 500;
  const std::size_t extras = quick ? 0 : extra_accounts;
  ::setenv("OMBRELIN_UPGRADE_CONFIRM_TIMEOUT_MS", hang_bound_ms, 1);
  const auto server = generator.server(static_cast<int>(players + 100 + extra_batch));
  ::unsetenv("OMBRELIN_UPGRADE_CONFIRM_TIMEOUT_MS");
  const std::optional<pid_t> pid = server->pid();
  if (!pid || !server->has_log()) throw std::runtime_error("upgrade needs the server's pid and log (--server, or --pid and --log)");

  // The accounts of players who have gone: each joins (so that the others
  // know of it) and leaves.
  for (std::size_t made = 0; made < extras;) {
    const std::size_t batch = std::min(extra_batch, extras - made);
    Counters passing(pool.size());
    Room gone(pool);
    fill_room(generator, gone, server->endpoint(), batch, Goal::joined, filling_concurrency, 0, passing,
              [](ThreadCounters&, GameConnection&, std::uint8_t, const std::string&) {});
    gone.empty();
    made += batch;
  }

  Counters counters(pool.size());
  std::vector<ThreadSeen> seen(pool.size());
  std::atomic<bool> collecting_revisions{false};
  Room room(pool);
  fill_room(generator, room, server->endpoint(), players, Goal::joined, filling_concurrency, 0, counters,
            [&](ThreadCounters& mine, GameConnection& connection, std::uint8_t got, const std::string& body) {
              ThreadSeen& thread = seen[mine.thread];
              ReceiverState& receiver = thread.receivers[&connection];
              if (collecting_revisions && connection.tag == 1) {
                if (got == header::Revision) {
                  if (const auto revision = ombrelin::client::parse_revision(body)) {
                    thread.revisions[revision->id] = revision->revision;
                  }
                  return;
                }
                if (got == header::UserData) {
                  thread.answered = true;
                  return;
                }
              }
              std::optional<std::pair<std::uint32_t, std::uint32_t>> from;
              bool chat = false;
              if (got == header::MoveRelay) {
                if (const auto relay = ombrelin::client::parse_move_relay(body)) {
                  from.emplace(static_cast<std::uint32_t>(relay->id), move_number(relay->record));
                }
              } else if (got == header::MessageRelay) {
                const auto relay = ombrelin::client::parse_message_relay(body);
                const auto number = relay ? chat_number(relay->message) : std::nullopt;
                const auto id_at = relay ? relay->envelope.find("\"id\":\"") : std::string::npos;
                if (number && id_at != std::string::npos) {
                  from.emplace(static_cast<std::uint32_t>(std::stoul(relay->envelope.substr(id_at + 6))), *number);
                  chat = true;
                }
              }
              if (!from) return;
              const auto now = SteadyClock::now();
              if (receiver.last_relay != SteadyClock::time_point{}) {
                receiver.longest_gap = std::max(receiver.longest_gap, now - receiver.last_relay);
              }
              receiver.last_relay = now;
              ++mine.delivered;
              note((chat ? receiver.chats : receiver.moves)[from->first], from->second, thread);
            });
  room.connections.front()->tag = 1;

  // Every thread moves its own players from one timer, as movement does;
  // every players_per_chatter-th player also chats once a second. Each
  // player's counts are touched on its thread only.
  struct Traffic {
    SteadyClock::time_point next_chat;
    bool chats = false;
    std::uint32_t moves = 0;
    std::uint32_t chats_sent = 0;
  };
  std::vector<Traffic> traffic(room.connections.size());
  MoveDriver driver(
      pool, room, moves_per_second, 11,
      [&traffic](std::size_t, std::size_t player, GameConnection& connection, SteadyClock::time_point at) {
        Traffic& mine = traffic[player];
        auto record = stamped_move(micros_since_epoch(at));
        ++mine.moves;
        record.fourth = static_cast<std::uint8_t>(mine.moves >> 8);
        record.fifth = static_cast<std::uint8_t>(mine.moves);
        connection.send(header::Move, ombrelin::client::move_body(record));
      },
      [&traffic](std::size_t, std::size_t player, GameConnection& connection, SteadyClock::time_point at) {
        Traffic& mine = traffic[player];
        if (mine.chats && mine.next_chat <= at) {
          connection.send(header::Message, chat_body(++mine.chats_sent));
          mine.next_chat += chat_period;
        }
      });
  for (std::size_t i = 0; i < traffic.size(); ++i) {
    traffic[i].next_chat = driver.first_move(i);
    traffic[i].chats = i % players_per_chatter == 0;
  }
  // The probe's Join answer: every account's revision.
  const auto join_answer = [&]() {
    pool.run_on_each([&](std::size_t thread) {
      seen[thread].revisions.clear();
      seen[thread].answered = false;
    });
    collecting_revisions = true;
    const std::size_t probe_thread = room.thread_of.front();
    // The server answers a session's commands in order: the UserData comes after the whole Join answer.
    pool.post(probe_thread, [&] {
      GameConnection& probe = *room.connections.front();
      probe.send(header::Join, "", false);
      probe.send(header::UserDataRequest, ombrelin::client::user_data_request_body(probe.user_id(), 0));
    });
    wait_for([&] {
      bool answered = false;
      pool.run_on_each([&](std::size_t thread) {
        if (thread == probe_thread) answered = seen[thread].answered;
      });
      return answered;
    });
    collecting_revisions = false;
    std::map<std::uint32_t, std::uint32_t> revisions;
    pool.run_on_each([&](std::size_t thread) {
      if (thread == probe_thread) revisions = seen[thread].revisions;
    });
    return revisions;
  };

  const auto revisions_before = join_answer();
  driver.start();
  sleep_for_seconds(quick ? 1.0 : 3.0);

  // Before each upgrade, peers join that never read, and private messages
  // to them queue output until the server holds about the target for them
  // (what was sent them, less what the kernel holds on both ends).
  const std::size_t sleeper_count = quick ? quick_sleepers : sleepers;
  const std::size_t target_bytes = quick ? quick_queued_target_bytes : queued_target_bytes;
  auto feeder = joined_player(generator.key(0), server->host(), server->port(), "feeder");
  std::vector<std::unique_ptr<ombrelin::client::Client>> sleeping;
  std::vector<double> signal_to_line_ms;
  std::vector<double> feed_ms;
  unsigned feed_seed = 0;
  // The image that serves: a child of the one before after each upgrade done.
  pid_t serving = *pid;
  // The failing binaries' scripts, and the server's binary they check with.
  test_support::TempDir scripts;
  const std::string served_binary = [&] {
    std::string path(4096, '\0');
    const ssize_t size = ::readlink(("/proc/" + std::to_string(serving) + "/exe").c_str(), path.data(), path.size());
    path.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
    return path;
  }();
  // Where the serving image looks for the binary an upgrade starts (its directory).
  const auto upgrade_binary_file = [&serving] { return "/proc/" + std::to_string(serving) + "/cwd/upgrade-binary"; };
  constexpr int failing = static_cast<int>(sizeof failing_binaries / sizeof failing_binaries[0]);
  for (int upgrade = 1; upgrade <= upgrades + failing; ++upgrade) {
    const FailingBinary* fails = upgrade > upgrades ? &failing_binaries[upgrade - upgrades - 1] : nullptr;
    if (fails) {
      const std::string script = scripts.path() + "/" + fails->name;
      std::ofstream(script) << "#!/bin/sh\nif [ \"$1\" = --upgrade-check ]; then exec '" << served_binary
                            << "' \"$@\"; fi\n"
                            << fails->after_check;
      ::chmod(script.c_str(), 0755);
      std::ofstream(upgrade_binary_file()) << script << "\n";
    }
    // Those of the upgrade before leave, so that what is queued at this one
    // is about the target in all.
    sleeping.clear();
    const auto feed_start = SteadyClock::now();
    std::vector<ombrelin::client::Client*> fresh;
    for (std::size_t i = 0; i < sleeper_count; ++i) {
      sleeping.push_back(joined_player(generator.key(i + 1), server->host(), server->port(),
                                       "sleeper" + std::to_string(upgrade) + "_" + std::to_string(i)));
      fresh.push_back(sleeping.back().get());
    }
    std::uint64_t fed = 0;
    while (SteadyClock::now() - feed_start < (quick ? quick_feed_limit : feed_limit)) {
      if (fed >= target_bytes + kernel_held_bytes(server->port())) break;
      for (ombrelin::client::Client* sleeper : fresh) {
        feeder->send_message("{\"private\":[" + std::to_string(sleeper->user_id()) + "],\"text\":\"" +
                             noise_text(feed_text_bytes, feed_seed++) + "\"}");
        fed += feed_text_bytes;
      }
      drain(*feeder);
    }
    feed_ms.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - feed_start).count());
    const auto signalled = SteadyClock::now();
    ::kill(serving, SIGUSR2);
    wait_for([&] { return upgrade_lines(server->log_text()).ended() >= static_cast<std::size_t>(upgrade); },
             std::chrono::milliseconds(30000));
    signal_to_line_ms.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - signalled).count());
    if (upgrade_lines(server->log_text()).ended() < static_cast<std::size_t>(upgrade)) {
      throw std::runtime_error("the server did not say how its upgrade went: " + server->log_text().substr(0, 2000));
    }
    const UpgradeLines so_far = upgrade_lines(server->log_text());
    if (!so_far.pids.empty()) serving = so_far.pids.back();
    drain(*feeder);
    sleep_for_seconds(quick ? 1.0 : 3.0);
  }
  ::unlink(upgrade_binary_file().c_str());
  const UpgradeLines lines = upgrade_lines(server->log_text());

  driver.stop();
  // What is on its way arrives.
  sleep_for_seconds(1.0);
  const auto revisions_after = join_answer();

  // Every receiver against every sender's count.
  std::unordered_map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> sent;  // id: moves, chats
  std::mutex merge;
  pool.run_on_each([&](std::size_t thread) {
    const std::lock_guard<std::mutex> lock(merge);
    for (std::size_t i = 0; i < room.connections.size(); ++i) {
      if (room.thread_of[i] != thread) continue;
      sent[room.connections[i]->user_id()] = {traffic[i].moves, traffic[i].chats_sent};
    }
  });
  std::uint64_t lost = 0;
  std::uint64_t duplicated = 0;
  std::uint64_t reordered = 0;
  SteadyClock::duration longest_gap{};
  pool.run_on_each([&](std::size_t thread) {
    const std::lock_guard<std::mutex> lock(merge);
    duplicated += seen[thread].duplicated;
    reordered += seen[thread].reordered;
    for (std::size_t i = 0; i < room.connections.size(); ++i) {
      if (room.thread_of[i] != thread) continue;
      const GameConnection* receiver = room.connections[i].get();
      ReceiverState& state = seen[thread].receivers[receiver];
      longest_gap = std::max(longest_gap, state.longest_gap);
      for (const auto& [id, counts] : sent) {
        if (id == receiver->user_id()) continue;
        const std::uint64_t moves = state.moves[id].received;
        const std::uint64_t chats = state.chats[id].received;
        lost += counts.first > moves ? counts.first - moves : 0;
        lost += counts.second > chats ? counts.second - chats : 0;
      }
    }
  });
  const std::uint64_t ended = counters.sum(&ThreadCounters::ended);
  std::size_t revisions_changed = 0;
  for (const auto& [id, revision] : revisions_before) {
    const auto after = revisions_after.find(id);
    if (after == revisions_after.end() || after->second != revision) ++revisions_changed;
  }
  room.empty();
  driver.release();

  std::string pauses;
  for (std::size_t i = 0; i < lines.paused_ms.size(); ++i) {
    pauses += format("%s**%.1f ms**", i ? ", " : "", lines.paused_ms[i]);
    if (i < lines.queued_bytes.size()) {
      pauses += format(" (%.1f MiB queued)", static_cast<double>(lines.queued_bytes[i]) / (1024.0 * 1024.0));
    }
  }
  std::string failures;
  for (std::size_t i = 0; i < lines.failures.size(); ++i) {
    const bool expected = i < static_cast<std::size_t>(failing);
    failures += format("%s%s**%.1f ms**", i ? ", " : "; given up on a binary that ",
                       expected ? (std::string(failing_binaries[i].name) + " ").c_str() : "",
                       i < lines.fallback_paused_ms.size() ? lines.fallback_paused_ms[i] : 0.0);
  }
  std::string signal_lines;
  for (std::size_t i = 0; i < signal_to_line_ms.size(); ++i) {
    signal_lines += format("%s%.0f", i ? ", " : "", signal_to_line_ms[i]);
  }
  Row row;
  row.scenario = "upgrade";
  row.setting = format(
      "N = %zu players, %.0f Moves/s each, %zu chatting 1/s, %zu accounts; %zu more peers that never read before "
      "each of %d SIGUSR2 to the same binary and %d to one that crashes, exits or hangs (bound %s ms), fed private "
      "messages until about %.0f MiB is queued for them",
      players, moves_per_second, (players + players_per_chatter - 1) / players_per_chatter, revisions_before.size(),
      sleeper_count, upgrades, failing, hang_bound_ms, static_cast<double>(target_bytes) / (1024.0 * 1024.0));
  row.figure = format(
      "room did not serve %s%s; longest relay gap **%.0f ms**; %" PRIu64 " connections dropped, %" PRIu64
      " relays lost, %" PRIu64 " duplicated, %" PRIu64 " reordered; %zu of %zu revisions changed",
      pauses.c_str(), failures.c_str(), std::chrono::duration<double, std::milli>(longest_gap).count(), ended, lost, duplicated,
      reordered, revisions_changed, revisions_before.size());
  std::string feeds;
  for (std::size_t i = 0; i < feed_ms.size(); ++i) feeds += format("%s%.0f", i ? ", " : "", feed_ms[i]);
  row.reference = format("signal to the server's line %s ms (log polled); feeding took %s ms", signal_lines.c_str(),
                         feeds.c_str());
  row.server_cpu = "-";
  row.generator_cpu = "-";
  rows.push_back(row);
  if (lines.paused_ms.size() != static_cast<std::size_t>(upgrades) ||
      lines.failures.size() != static_cast<std::size_t>(failing)) {
    throw std::runtime_error(format("%zu upgrades done and %zu given up on, not %d and %d", lines.paused_ms.size(),
                                    lines.failures.size(), upgrades, failing));
  }
  if (ended > 0) throw std::runtime_error("a player's connection ended: " + counters.describe_ends(pool));
}

}  // namespace bench
