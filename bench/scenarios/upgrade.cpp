// upgrade: N joined players move 6 times a second and a few of them chat;
// the server is upgraded in place (SIGUSR2, the binary it was started
// from) while they do. Every receiver checks every sender's relays one by
// one: none lost, none twice, none out of order; the accounts' revisions
// are the same before and after; and the longest gap in any player's
// relays and the time from the signal to serving again are measured.

#include <sys/types.h>

#include <algorithm>
#include <cinttypes>
#include <atomic>
#include <csignal>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <stdexcept>
#include <unordered_map>

#include <boost/asio/steady_timer.hpp>

#include "bench/scenarios/scenarios.hpp"
#include "bench/suite/room.hpp"
#include "bench/suite/stamps.hpp"
#include "bench/suite/worker_pool.hpp"
#include "client/messages.hpp"
#include "network/encoding.hpp"
#include "protocol/protocol.hpp"

namespace bench {

namespace {

namespace header = ombrelin::protocol::header;

constexpr double moves_per_second = 6.0;
constexpr std::chrono::milliseconds move_tick{2};
// Every this many players, one chats once a second.
constexpr std::size_t players_per_chatter = 50;
constexpr std::chrono::milliseconds chat_period{1000};
// Accounts in the room besides the players' (left by players who have gone),
// made by joining and leaving in batches; the quick form makes none.
constexpr std::size_t extra_accounts = 9500;
constexpr std::size_t extra_batch = 2000;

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

std::optional<double> did_not_serve_ms(const std::string& log) {
  static const std::regex pattern(R"re(Upgrade done: .* did not serve for ([0-9.]+) ms)re");
  std::smatch match;
  if (!std::regex_search(log, match, pattern)) return std::nullopt;
  return std::stod(match[1]);
}

}  // namespace

void run_upgrade(Generator& generator, std::vector<Row>& rows) {
  WorkerPool& pool = generator.pool();
  const bool quick = generator.quick();
  const std::size_t players = quick ? 100 : 500;
  const std::size_t extras = quick ? 0 : extra_accounts;
  const auto server = generator.server(static_cast<int>(players + 100 + extra_batch));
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
  // every players_per_chatter-th player also chats once a second.
  struct Mover {
    std::shared_ptr<GameConnection> connection;
    SteadyClock::time_point next;
    SteadyClock::time_point next_chat;
    bool chats = false;
    std::uint32_t moves = 0;
    std::uint32_t chats_sent = 0;
  };
  struct ThreadMovers {
    std::vector<Mover> movers;
    std::unique_ptr<boost::asio::steady_timer> timer;
  };
  std::vector<ThreadMovers> movers(pool.size());
  const auto period =
      std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(1.0 / moves_per_second));
  std::mt19937 random(11);
  const auto start = SteadyClock::now();
  for (std::size_t i = 0; i < room.connections.size(); ++i) {
    const auto phase = SteadyClock::duration(random() % static_cast<std::uint64_t>(period.count()));
    movers[room.thread_of[i]].movers.push_back(
        {room.connections[i], start + phase, start + phase, i % players_per_chatter == 0, 0, 0});
  }
  std::atomic<bool> moving{true};
  std::function<void(std::size_t)> tick = [&](std::size_t thread) {
    ThreadMovers& mine = movers[thread];
    const auto at = SteadyClock::now();
    for (Mover& mover : mine.movers) {
      if (mover.next <= at) {
        auto record = stamped_move(micros_since_epoch(at));
        ++mover.moves;
        record.fourth = static_cast<std::uint8_t>(mover.moves >> 8);
        record.fifth = static_cast<std::uint8_t>(mover.moves);
        mover.connection->send(header::Move, ombrelin::client::move_body(record));
        mover.next += period;
        if (mover.next < at) mover.next = at + period;
      }
      if (mover.chats && mover.next_chat <= at) {
        mover.connection->send(header::Message, chat_body(++mover.chats_sent));
        mover.next_chat += chat_period;
      }
    }
    if (!moving) return;
    mine.timer->expires_after(move_tick);
    mine.timer->async_wait([&tick, thread](const boost::system::error_code& error) {
      if (!error) tick(thread);
    });
  };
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
  pool.run_on_each([&](std::size_t thread) {
    movers[thread].timer = std::make_unique<boost::asio::steady_timer>(pool.context(thread));
    tick(thread);
  });
  sleep_for_seconds(quick ? 1.0 : 3.0);

  const auto signalled = SteadyClock::now();
  ::kill(*pid, SIGUSR2);
  std::optional<double> pause_ms;
  wait_for([&] {
    pause_ms = did_not_serve_ms(server->log_text());
    return pause_ms.has_value();
  }, std::chrono::milliseconds(30000));
  const double signal_to_line_ms =
      std::chrono::duration<double, std::milli>(SteadyClock::now() - signalled).count();
  if (!pause_ms) throw std::runtime_error("the server did not say it took over: " + server->log_text().substr(0, 2000));
  sleep_for_seconds(quick ? 1.0 : 3.0);

  moving = false;
  pool.run_on_each([&](std::size_t thread) { movers[thread].timer->cancel(); });
  // What is on its way arrives.
  sleep_for_seconds(1.0);
  const auto revisions_after = join_answer();

  // Every receiver against every sender's count.
  std::unordered_map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> sent;  // id: moves, chats
  std::mutex merge;
  pool.run_on_each([&](std::size_t thread) {
    const std::lock_guard<std::mutex> lock(merge);
    for (const Mover& mover : movers[thread].movers) {
      sent[mover.connection->user_id()] = {mover.moves, mover.chats_sent};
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
  pool.run_on_each([&](std::size_t thread) { movers[thread].timer.reset(); });

  Row row;
  row.scenario = "upgrade";
  row.setting = format("N = %zu players, %.0f Moves/s each, %zu chatting 1/s, %zu accounts; SIGUSR2 to the same binary",
                       players, moves_per_second, (players + players_per_chatter - 1) / players_per_chatter,
                       revisions_before.size());
  row.figure = format(
      "room did not serve **%.1f ms**; longest relay gap **%.0f ms**; %" PRIu64 " connections dropped, %" PRIu64
      " relays lost, %" PRIu64 " duplicated, %" PRIu64 " reordered; %zu of %zu revisions changed",
      *pause_ms, std::chrono::duration<double, std::milli>(longest_gap).count(), ended, lost, duplicated, reordered,
      revisions_changed, revisions_before.size());
  row.reference = format("signal to the server's line %.0f ms (log polled)", signal_to_line_ms);
  row.server_cpu = "-";
  row.generator_cpu = "-";
  rows.push_back(row);
  if (ended > 0) throw std::runtime_error("a player's connection ended: " + counters.describe_ends(pool));
}

}  // namespace bench
