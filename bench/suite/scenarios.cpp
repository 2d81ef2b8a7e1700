/*
 * Runs the benchmark scenarios and turns their measurements into table rows. A scenario starts a
 * server process, opens connections spread over the worker threads, lets the load settle, and
 * reads counters and CPU marks at both ends of an interval. Connection callbacks run on the worker
 * threads and write that thread's counters, while the calling thread starts the load, sleeps, sums
 * the counters and throws when a connection has ended. Connections, timers and senders are touched
 * through tasks posted to their own thread, and they must be closed there before the locals their
 * callbacks refer to go away.
 */
#include "bench/suite/scenarios.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "bench/suite/game_connection.hpp"
#include "bench/suite/latency_histogram.hpp"
#include "bench/suite/process_probe.hpp"
#include "bench/suite/redis_connection.hpp"
#include "bench/suite/servers.hpp"
#include "bench/suite/worker_pool.hpp"
#include "client/messages.hpp"
#include "crypto/openssl_key.hpp"
#include "crypto/server_key.hpp"
#include "game/messages.hpp"

namespace bench {

namespace {

using Milliseconds = std::chrono::milliseconds;
using Seconds = std::chrono::duration<double>;
namespace header = game::header;

/// The modulus of the clients' own keys, as the game client's.
constexpr unsigned client_key_bits = 2048;
/// Handshakes in flight while a scenario fills the room: the server signs
/// each login on its one thread, so more only make the queue longer.
constexpr std::size_t filling_concurrency = 16;
/// Longest any one wait of a scenario may take before it counts as failed.
constexpr Milliseconds wait_limit{120000};
/// A thread of the generator busier than this share of a core may have held a figure back.
constexpr double saturated_thread_share = 0.9;
// How often wait_until looks again, so a wait can end up to about this much later than its
// condition came true.
constexpr Milliseconds poll_interval{2};

// Chat fan-out.
constexpr std::size_t chat_message_bytes = 120;
// The most messages the sender may have outstanding. It keeps the server supplied without letting
// its queues grow with the length of the run.
constexpr std::uint64_t chat_window_messages = 64;
// Messages sent per top-up. The window must be at least this large, because top_up subtracts one
// from the other as unsigned numbers.
constexpr std::uint64_t chat_batch_messages = 16;
constexpr const char* redis_channel = "room";

// Movement.
constexpr double moves_per_second = 6.0;
// How often a thread looks for players that are due. A Move can leave about one tick late, but it
// carries the time of the tick that sent it, so this delay is not part of the measured latency.
constexpr Milliseconds move_tick{2};

// The size of one crowd. With five rounds the percentiles rest on 1000 samples, with the quick
// single round on 200.
constexpr std::size_t accept_clients = 200;
/// The longest the accept scenario's threads wait for each other at the start line.
constexpr Milliseconds start_line_limit{1000};
// The number of independent handshake loops, which are dealt out over the threads by index.
constexpr std::size_t handshake_concurrency = 8;

// Send times are counted from here rather than from the clock's own origin, so that they start
// small and fit the 48 bits a Move can carry. Sender and receiver are in the same process, so both
// ends use the same clock and no offset has to be corrected.
const SteadyClock::time_point generator_epoch = SteadyClock::now();

// Signed, so a moment before the epoch comes out negative instead of wrapping.
std::int64_t micros_since_epoch(SteadyClock::time_point at) {
  return std::chrono::duration_cast<std::chrono::microseconds>(at - generator_epoch).count();
}

std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
// The result is cut at 511 characters, because vsnprintf keeps the last byte of the buffer for the
// terminator. A longer table cell needs a larger buffer.
std::string format(const char* pattern, ...) {
  char text[512];
  va_list args;
  va_start(args, pattern);
  std::vsnprintf(text, sizeof text, pattern, args);
  va_end(args);
  return text;
}

// Polls on the calling thread, so `done` may read atomics but not the data that belongs to a
// worker thread. The condition is tested before the deadline, so it gets at least one look even
// with a limit of zero. False means that the time ran out.
bool wait_until(const std::function<bool()>& done, Milliseconds limit = wait_limit) {
  const auto deadline = SteadyClock::now() + limit;
  while (!done()) {
    if (SteadyClock::now() >= deadline) return false;
    std::this_thread::sleep_for(poll_interval);
  }
  return true;
}

void sleep_for_seconds(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration_cast<SteadyClock::duration>(Seconds(seconds)));
}

/// CPU accounting at one moment: the server's from the operating system, the
/// generator's from its own usage, each worker thread's separately.
struct CpuMark {
  SteadyClock::time_point at;
  double server_seconds = 0;
  double own_seconds = 0;
  std::vector<double> thread_seconds;
};

// The readings are taken one after another with the wall clock last. Two marks made in this same
// order carry about the same offset, which mostly cancels in their difference. It throws when the
// server process can't be sampled, so a crashed server ends the scenario instead of giving a
// figure.
CpuMark mark_cpu(pid_t server, WorkerPool& pool) {
  CpuMark mark;
  mark.thread_seconds = pool.thread_cpu_seconds();
  const auto sample = sample_process(server);
  if (!sample) throw std::runtime_error("the server under test is gone");
  mark.server_seconds = sample->cpu_seconds;
  mark.own_seconds = own_cpu_seconds();
  mark.at = SteadyClock::now();
  return mark;
}

/// The difference between two marks, in the table's words.
struct CpuSpan {
  double wall_seconds = 0;
  double server_seconds = 0;
  double own_seconds = 0;
  double busiest_thread_share = 0;

  // `from` must be the earlier mark, with some time between the two, because the shares and texts
  // divide by wall_seconds. The initializers set wall_seconds before the body uses it.
  CpuSpan(const CpuMark& from, const CpuMark& to)
      : wall_seconds(Seconds(to.at - from.at).count()),
        server_seconds(to.server_seconds - from.server_seconds),
        own_seconds(to.own_seconds - from.own_seconds) {
    // Takes the largest share over the threads rather than their mean, since one full thread can
    // hold the load back while the others idle. A thread that used 9.5 s of CPU in a span of 10 s
    // gives 0.95, which is above the limit of 0.9, so generator_text adds its warning.
    for (std::size_t i = 0; i < from.thread_seconds.size() && i < to.thread_seconds.size(); ++i) {
      busiest_thread_share =
          std::max(busiest_thread_share, (to.thread_seconds[i] - from.thread_seconds[i]) / wall_seconds);
    }
  }
  std::string server_text() const {
    return format("%.2f s in %.1f s (%.0f %% of a core)", server_seconds, wall_seconds,
                  100.0 * server_seconds / wall_seconds);
  }
  std::string generator_text() const {
    std::string text = format("%.2f s (%.2f cores), busiest thread %.0f %%", own_seconds,
                              own_seconds / wall_seconds, 100.0 * busiest_thread_share);
    if (busiest_thread_share > saturated_thread_share) text += " GENERATOR SATURATED";
    return text;
  }
};

/// Counters of one worker thread, written on that thread, read by the main one.
struct ThreadCounters {
  // Connections that reached their goal. In the handshake scenario this is also the count of
  // finished handshakes.
  std::atomic<std::uint64_t> ready{0};
  // Scenarios treat any value above zero as a failure, and it is not reset between rounds or fills
  // that share the counters.
  std::atomic<std::uint64_t> ended{0};
  // Relays that arrived at receivers. The chat sender's own copies are not counted here, so the
  // expected total is messages times receivers.
  std::atomic<std::uint64_t> delivered{0};
  std::atomic<std::uint64_t> out_of_order{0};
  std::atomic<std::uint64_t> sent{0};
  /// Touched on the thread only.
  LatencyHistogram latencies;
  // A plain string without a lock, so another thread must not read it directly. describe_ends
  // fetches it on the owning thread.
  std::string last_end;
};

// Holds one block of counters per worker thread, so that callbacks on different threads don't
// write the same atomics. The blocks are allocated separately because atomics can't be moved, and
// because callbacks keep raw pointers to them: a Counters must outlive the connections that report
// to it.
class Counters {
public:
  explicit Counters(std::size_t threads) {
    for (std::size_t i = 0; i < threads; ++i) threads_.push_back(std::make_unique<ThreadCounters>());
  }
  ThreadCounters& at(std::size_t thread) { return *threads_[thread]; }
  // Takes a member pointer, so one function serves every atomic field. The threads go on counting
  // while it runs, so the total is not a snapshot of one instant. The fields only grow, so a later
  // sum is never below an earlier one.
  std::uint64_t sum(std::atomic<std::uint64_t> ThreadCounters::*field) const {
    std::uint64_t total = 0;
    for (const auto& counters : threads_) total += (counters.get()->*field).load();
    return total;
  }
  std::size_t size() const { return threads_.size(); }

private:
  std::vector<std::unique_ptr<ThreadCounters>> threads_;
};

// Visits each thread to read its last_end where it is written. The lock protects `what`, which the
// tasks share. When several threads have a text, the last one to take the lock wins, and when none
// has, the result is empty. It must be called from outside the workers, and it relies on
// run_on_each returning after the tasks have finished, since they refer to locals.
std::string describe_ends(Counters& counters, WorkerPool& pool) {
  std::string what;
  std::mutex mutex;
  pool.run_on_each([&](std::size_t i) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!counters.at(i).last_end.empty()) what = counters.at(i).last_end;
  });
  return what;
}

/// The connections of one scenario, each owned by the thread it runs on.
struct Room {
  // Runs parallel to thread_of: entry i of one belongs to entry i of the other, so both must be
  // extended and cleared together.
  std::vector<std::shared_ptr<GameConnection>> connections;
  std::vector<std::size_t> thread_of;
};

using CommandCallback = std::function<void(ThreadCounters&, GameConnection&, std::uint8_t, const std::string&)>;

/// Makes `count` connections that go as far as `goal`, at most
/// `concurrency` handshakes at a time, on threads [first_thread, pool size).
/// Throws when one fails or the whole takes too long.
void fill_room(Generator& generator, Room& room, const boost::asio::ip::tcp::endpoint& server, std::size_t count,
               Goal goal, std::size_t concurrency, std::size_t first_thread, Counters& counters,
               const CommandCallback& on_command) {
  WorkerPool& pool = generator.pool();
  // The number of threads to use, at least one even when first_thread is past the end. With four
  // threads and first_thread 1 it is 3, and the connections go to threads 1, 2, 3, 1 and so on.
  // With first_thread 9 it is 1, and all go to thread 3.
  const std::size_t span = pool.size() - std::min(first_thread, pool.size() - 1);
  // The counters may already hold connections from earlier, so progress is measured against this
  // value.
  const std::uint64_t ready_before = counters.sum(&ThreadCounters::ready);
  std::size_t started = 0;
  const auto deadline = SteadyClock::now() + wait_limit;
  while (counters.sum(&ThreadCounters::ready) - ready_before < count) {
    // Checked on each pass, so a refused or dropped connection is reported with its reason at once
    // rather than as a timeout two minutes later.
    if (counters.sum(&ThreadCounters::ended) > 0) {
      throw std::runtime_error("a connection failed while the room filled: " + describe_ends(counters, pool));
    }
    if (SteadyClock::now() >= deadline) throw std::runtime_error("the room did not fill in time");
    // Started but not yet ready. With 20 started and 6 ready, 14 are in flight, so a limit of 16
    // allows another start.
    const std::size_t in_flight = started - (counters.sum(&ThreadCounters::ready) - ready_before);
    if (started < count && in_flight < concurrency) {
      const std::size_t thread = pool.size() - span + started % span;
      // A raw pointer for the callbacks, which run on this same thread. The counters therefore
      // have to stay alive until the connection is closed.
      ThreadCounters* mine = &counters.at(thread);
      GameConnection::Callbacks callbacks;
      callbacks.ready = [mine](GameConnection&) { ++mine->ready; };
      // Without a handler the callback is left unset, as in the memory scenario, which has no
      // interest in what arrives.
      if (on_command) {
        callbacks.command = [mine, on_command](GameConnection& connection, std::uint8_t got, const std::string& body) {
          on_command(*mine, connection, got, body);
        };
      }
      callbacks.ended = [mine](GameConnection&, const std::string& what) {
        mine->last_end = what;
        ++mine->ended;
      };
      // The name takes its number from the room's size, so players of one room are p0, p1, p2 and
      // so on without repeats, even when the room is filled in several calls.
      auto connection = std::make_shared<GameConnection>(pool.context(thread), generator.key(thread), goal,
                                                         "p" + std::to_string(room.connections.size()),
                                                         generator.udp_sink_port(), std::move(callbacks));
      room.connections.push_back(connection);
      room.thread_of.push_back(thread);
      // The start is posted because a connection belongs to its thread. The task holds its own
      // reference to the connection until it has run.
      pool.post(thread, [connection, server] { connection->start(server); });
      ++started;
      // Goes on without the pause below, so free places are filled as fast as possible and the
      // thread sleeps only when the limit is reached or everything has been started.
      continue;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// Closes each connection on the thread that owns it, then runs an empty task on every thread as a
// barrier. As the tasks of a thread run in the order they were posted, the closes are done when
// the barrier returns. Only then does the room drop its references, and the caller may let go of
// what the callbacks refer to.
void empty_room(Generator& generator, Room& room) {
  for (std::size_t i = 0; i < room.connections.size(); ++i) {
    auto connection = room.connections[i];
    generator.pool().post(room.thread_of[i], [connection] { connection->close(); });
  }
  generator.pool().run_on_each([](std::size_t) {});
  room.connections.clear();
  room.thread_of.clear();
}

std::string kib(double bytes) { return format("%.1f KiB", bytes / 1024.0); }

// --- Chat fan-out -------------------------------------------------------------

/// A chat text of exactly chat_message_bytes: its number in ten digits, then
/// letters that don't compress, so the frame is not shrunk by the compressor.
class ChatTexts {
public:
  // The seed is fixed, so each run and both servers get the same text. The padding is 120 - 9 - 10
  // - 2 = 99 characters, all letters and digits that need no escaping in JSON. The sizes of
  // prefix, number and suffix must together stay below chat_message_bytes, or the subtraction
  // wraps.
  ChatTexts() {
    std::mt19937 random(12345);
    const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    padding_.resize(chat_message_bytes - prefix_bytes - digits - suffix_bytes);
    for (char& c : padding_) c = letters[random() % letters.size()];
  }
  // Number 42 becomes 0000000042 followed by the padding. The fixed width keeps every message the
  // same size and lets number() find the digits by position. It holds for numbers of up to ten
  // digits.
  std::string text(std::uint64_t number) const {
    char digits_text[digits + 1];
    std::snprintf(digits_text, sizeof digits_text, "%010" PRIu64, number);
    return std::string("{\"text\":\"") + digits_text + padding_ + "\"}";
  }
  /// The number of a text made by text(); nothing for another text.
  static std::optional<std::uint64_t> number(std::string_view text) {
    // The length is checked first, so the loop below can't read past the end of a short text.
    if (text.size() < prefix_bytes + digits || text.substr(0, prefix_bytes) != "{\"text\":\"") return std::nullopt;
    std::uint64_t value = 0;
    for (std::size_t i = prefix_bytes; i < prefix_bytes + digits; ++i) {
      // One character that is not a digit makes the whole text foreign, so it is ignored rather
      // than counted with a partial number.
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
    }
    return value;
  }

private:
  static constexpr std::size_t prefix_bytes = 9;  // {"text":"
  static constexpr std::size_t digits = 10;
  static constexpr std::size_t suffix_bytes = 2;  // "}
  std::string padding_;
};

/// A receiver's check of one relay: numbers come one after another.
void note_chat_number(std::uint64_t& expected, std::optional<std::uint64_t> number, ThreadCounters& counters) {
  // A text that is not the benchmark's own counts neither as delivered nor as out of order. For
  // the others the next expected number follows the one that came: when 5 is expected and 7 comes,
  // one error is counted and 8 is expected next, so a single gap is not counted again for each
  // later message.
  if (!number) return;
  if (*number != expected) ++counters.out_of_order;
  expected = *number + 1;
  ++counters.delivered;
}

/// The sender's side on its thread: a window of unacknowledged messages,
/// topped up one batch at a time whenever its own copy of a message comes back.
struct ChatSender {
  // The flag marks the last message of a batch, which lets the transport gather a batch and write
  // it in one go.
  std::function<void(const std::string&, bool last_of_batch)> send;
  // Also the number of the next message, starting at zero. It is changed on the sender's thread
  // and is atomic because the measuring thread reads it while messages flow.
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> acknowledged{0};
  // Cleared on the sender's own thread, so a batch under way is completed and its last message
  // still carries the flag that flushes it.
  std::atomic<bool> sending{false};
  ChatTexts texts;

  void top_up() {
    // Sends when a whole batch fits in the window. From a standing start it sends four batches,
    // reaching 64 outstanding. After 15 acknowledgements 49 are outstanding and nothing happens.
    // The sixteenth brings it to 48, and the next 16 go out.
    while (sending && sent - acknowledged <= chat_window_messages - chat_batch_messages) {
      for (std::uint64_t i = 0; i < chat_batch_messages; ++i) {
        send(texts.text(sent.load()), i + 1 == chat_batch_messages);
        // Counted after the send, so the message just sent carried the old value and the numbers
        // run without gaps.
        ++sent;
      }
    }
  }
  // Must run on the sender's thread, as it may send. Once sending is off it still counts, but
  // starts nothing new.
  void acknowledge() {
    ++acknowledged;
    top_up();
  }
};

/// What a fan-out run measured over its interval.
struct FanoutFigures {
  double deliveries_per_second = 0;
  // The server's CPU time over the interval divided by the deliveries in it, so the cost of
  // reading and handling the incoming messages is shared out among them too.
  double server_ns_per_delivery = 0;
  std::uint64_t messages = 0;
  CpuSpan span;
};

/// Warm-up, measured interval, then the drain: every receiver must get every
/// message, in order.
FanoutFigures measure_fanout(Generator& generator, pid_t server, ChatSender& sender, std::size_t sender_thread,
                             Counters& counters, std::size_t receivers, const char* what) {
  // Quick mode shortens the warm-up and the interval, but all checks on delivery and order stay
  // the same.
  const bool quick = generator.options().quick;
  WorkerPool& pool = generator.pool();
  // Started on the sender's thread, because later top-ups run there from acknowledge and the
  // sender's batch has no lock.
  pool.post(sender_thread, [&sender] {
    sender.sending = true;
    sender.top_up();
  });
  // Lets the window fill and the flow settle before the first mark, so the start is not part of
  // the figures.
  sleep_for_seconds(quick ? 0.5 : 2.0);
  // The CPU marks enclose the counter readings: mark, counters, sleep, counters, mark. The counted
  // deliveries thus fall inside the measured time, and the small slack at the ends makes the
  // server look slightly slower rather than faster.
  const CpuMark from = mark_cpu(server, pool);
  const std::uint64_t delivered_from = counters.sum(&ThreadCounters::delivered);
  const std::uint64_t sent_from = sender.sent;
  sleep_for_seconds(quick ? 1.5 : 10.0);
  const std::uint64_t delivered_to = counters.sum(&ThreadCounters::delivered);
  const std::uint64_t sent_to = sender.sent;
  const CpuMark to = mark_cpu(server, pool);
  pool.post(sender_thread, [&sender] { sender.sending = false; });
  // A barrier: when it returns, the task that stops the sender has run, so `sent` has its final
  // value and can be used for the expected total.
  pool.run_on_each([](std::size_t) {});
  // Counts from the first message, warm-up included, because the delivered counters do so too.
  // 1000 messages to 100 receivers must give 100000 relays.
  const std::uint64_t expected = sender.sent * receivers;
  const bool drained = wait_until([&] { return counters.sum(&ThreadCounters::delivered) >= expected; },
                                  Milliseconds(30000));
  const std::uint64_t delivered = counters.sum(&ThreadCounters::delivered);
  // The wait ends at or above the expected total, and this comparison then also rejects a surplus,
  // such as relays that came twice.
  if (!drained || delivered != expected) {
    throw std::runtime_error(format("%s: %" PRIu64 " relays of %" PRIu64 " arrived", what, delivered, expected));
  }
  // The total alone can't show a swapped pair, so the order is checked separately.
  if (counters.sum(&ThreadCounters::out_of_order) > 0) {
    throw std::runtime_error(format("%s: %" PRIu64 " relays out of order", what,
                                    counters.sum(&ThreadCounters::out_of_order)));
  }
  if (counters.sum(&ThreadCounters::ended) > 0) {
    throw std::runtime_error(std::string(what) + ": a connection ended: " + describe_ends(counters, pool));
  }
  const CpuSpan span(from, to);
  const double deliveries = static_cast<double>(delivered_to - delivered_from);
  if (deliveries <= 0) throw std::runtime_error(std::string(what) + ": nothing was delivered");
  // For example, 2 s of server CPU for 1000000 deliveries is 2000 ns each.
  return FanoutFigures{deliveries / span.wall_seconds, span.server_seconds * 1e9 / deliveries, sent_to - sent_from,
                       span};
}

FanoutFigures ombrelin_fanout(Generator& generator, std::size_t receivers) {
  WorkerPool& pool = generator.pool();
  OmbrelinServer server(generator.options().server_binary, static_cast<int>(receivers + 100));
  Counters counters(pool.size());
  Room room;
  // Receivers on every thread but the first, which the sender has to itself;
  // each keeps the next number it expects in `tag`.
  const std::size_t first_receiver_thread = pool.size() > 1 ? 1 : 0;
  fill_room(generator, room, server.endpoint(), receivers, Goal::joined, filling_concurrency, first_receiver_thread,
            counters,
            [](ThreadCounters& mine, GameConnection& connection, std::uint8_t got, const std::string& body) {
              // Other commands from the server are ignored, so they don't disturb the counts.
              if (got != header::MessageRelay) return;
              const auto relay = ombrelin::client::parse_message_relay(body);
              if (relay) note_chat_number(connection.tag, ChatTexts::number(relay->message), mine);
            });

  ChatSender sender;
  std::shared_ptr<GameConnection> sending_connection;
  // Captures the connection variable by reference because it is still null here. It is assigned
  // below, before the first send.
  sender.send = [&sending_connection](const std::string& text, bool last) {
    sending_connection->send(header::Message, text, last);
  };
  {
    ThreadCounters* mine = &counters.at(0);
    GameConnection::Callbacks callbacks;
    callbacks.ready = [mine](GameConnection&) { ++mine->ready; };
    // Any relay counts as the sender's own message coming back. This holds because the receivers
    // never send, so nobody else's text can be relayed.
    callbacks.command = [&sender](GameConnection&, std::uint8_t got, const std::string&) {
      if (got == header::MessageRelay) sender.acknowledge();
    };
    callbacks.ended = [mine](GameConnection&, const std::string& what) {
      mine->last_end = "sender: " + what;
      ++mine->ended;
    };
    sending_connection = std::make_shared<GameConnection>(pool.context(0), generator.key(0), Goal::joined, "sender",
                                                          generator.udp_sink_port(), std::move(callbacks));
    // The receivers are already counted as ready, so the sender's arrival shows as an increase
    // over this value. Since it starts after them and sends nothing before measure_fanout, no
    // receiver can miss the first messages.
    const std::uint64_t ready_before = counters.sum(&ThreadCounters::ready);
    auto connection = sending_connection;
    const auto endpoint = server.endpoint();
    pool.post(0, [connection, endpoint] { connection->start(endpoint); });
    // Also stops waiting when any connection ends. The second test then tells a failure from
    // success, since the wait returns true for both.
    if (!wait_until([&] { return counters.sum(&ThreadCounters::ready) > ready_before ||
                                 counters.sum(&ThreadCounters::ended) > 0; }) ||
        counters.sum(&ThreadCounters::ended) > 0) {
      throw std::runtime_error("the chat sender could not join: " + describe_ends(counters, pool));
    }
  }
  const FanoutFigures figures = measure_fanout(generator, server.pid(), sender, 0, counters, receivers, "ombrelin");
  // Posted before empty_room, whose barrier also covers thread 0. The sender's connection is
  // therefore closed before `sender` and the counters, which its callbacks use, go out of scope.
  pool.post(0, [sending_connection] { sending_connection->close(); });
  empty_room(generator, room);
  return figures;
}

// Puts the same load on Redis, so that the two figures can be compared: the same texts, window,
// batches and checks, with receivers on the same threads as in ombrelin_fanout. The roles of the
// single chat sender are split between a publisher and a listening connection, both on thread 0.
FanoutFigures redis_fanout(Generator& generator, std::size_t receivers) {
  WorkerPool& pool = generator.pool();
  RedisServer server(generator.options().redis_binary);
  Counters counters(pool.size());
  const std::size_t first_receiver_thread = pool.size() > 1 ? 1 : 0;
  const std::size_t span = pool.size() - first_receiver_thread;
  std::vector<std::shared_ptr<RedisConnection>> subscribers;
  std::vector<std::size_t> thread_of;
  for (std::size_t i = 0; i < receivers; ++i) {
    const std::size_t thread = first_receiver_thread + i % span;
    ThreadCounters* mine = &counters.at(thread);
    RedisConnection::Callbacks callbacks;
    callbacks.ready = [mine](RedisConnection&) { ++mine->ready; };
    // Uses the same check as the other server's receivers, with the next expected number kept in
    // the connection's tag.
    callbacks.message = [mine](RedisConnection& connection, std::string_view payload) {
      note_chat_number(connection.tag, ChatTexts::number(payload), *mine);
    };
    callbacks.ended = [mine](RedisConnection&, const std::string& what) {
      mine->last_end = what;
      ++mine->ended;
    };
    subscribers.push_back(std::make_shared<RedisConnection>(pool.context(thread), redis_channel, std::move(callbacks)));
    thread_of.push_back(thread);
  }
  // The publisher can't subscribe on its own connection, so a subscriber on
  // its thread stands for its ears: a message is acknowledged when it hears it.
  ChatSender sender;
  ThreadCounters* first = &counters.at(0);
  RedisConnection::Callbacks publisher_callbacks;
  publisher_callbacks.ready = [first](RedisConnection&) { ++first->ready; };
  publisher_callbacks.ended = [first](RedisConnection&, const std::string& what) {
    first->last_end = "publisher: " + what;
    ++first->ended;
  };
  auto publisher = std::make_shared<RedisConnection>(pool.context(0), std::string(), std::move(publisher_callbacks));
  RedisConnection::Callbacks echo_callbacks;
  echo_callbacks.ready = [first](RedisConnection&) { ++first->ready; };
  // Does not add to `delivered`, so the listener is not mistaken for one of the receivers when the
  // totals are compared.
  echo_callbacks.message = [&sender](RedisConnection&, std::string_view) { sender.acknowledge(); };
  echo_callbacks.ended = publisher_callbacks.ended;
  auto echo = std::make_shared<RedisConnection>(pool.context(0), redis_channel, std::move(echo_callbacks));
  std::string batch;
  // Gathers the PUBLISH commands of a batch in one string and writes them together when the last
  // one comes. The string needs no lock, as it is used on the sender's thread alone, but it must
  // outlive the last send.
  sender.send = [&batch, publisher](const std::string& text, bool last) {
    batch += resp_command({"PUBLISH", redis_channel, text});
    if (last) {
      publisher->send_raw(batch);
      batch.clear();
    }
  };
  // Joins the receivers' list so that the loops below start and close these two connections as
  // well. From here on the list is longer than `receivers`, which stays the number used for the
  // expected deliveries.
  subscribers.push_back(echo);
  thread_of.push_back(0);
  subscribers.push_back(publisher);
  thread_of.push_back(0);
  const auto endpoint = server.endpoint();
  for (std::size_t i = 0; i < subscribers.size(); ++i) {
    auto connection = subscribers[i];
    pool.post(thread_of[i], [connection, endpoint] { connection->start(endpoint); });
  }
  // With 100 receivers this waits for 102 connections. Publishing starts after all are ready, as a
  // subscriber gets nothing that was published before it subscribed.
  if (!wait_until([&] {
        return counters.sum(&ThreadCounters::ready) >= subscribers.size() || counters.sum(&ThreadCounters::ended) > 0;
      }) ||
      counters.sum(&ThreadCounters::ended) > 0) {
    throw std::runtime_error("redis subscribers could not subscribe: " + describe_ends(counters, pool));
  }
  const FanoutFigures figures = measure_fanout(generator, server.pid(), sender, 0, counters, receivers, "redis");
  for (std::size_t i = 0; i < subscribers.size(); ++i) {
    auto connection = subscribers[i];
    pool.post(thread_of[i], [connection] { connection->close(); });
  }
  // Waits until the closes have run, because the callbacks refer to `sender` and the counters,
  // which end with this function.
  pool.run_on_each([](std::size_t) {});
  return figures;
}

/// Signatures of a 384-byte text (a sealed session key's size) per CPU second
/// of this thread, over `seconds` of wall time.
double signatures_per_second(const std::function<std::string(const std::string&)>& sign, double seconds) {
  const std::string sealed(384, 's');
  // The rate is taken per CPU second of this thread, while the wall clock decides when to stop.
  // Time in which the thread was not running therefore doesn't lower the result. `sign` must do
  // its work on the calling thread, or its cost would be missed.
  const double cpu_from = thread_cpu_seconds();
  const auto wall_from = SteadyClock::now();
  std::size_t signatures = 0;
  while (Seconds(SteadyClock::now() - wall_from).count() < seconds) {
    sign(sealed);
    ++signatures;
  }
  // The floor avoids a division by zero when the CPU clock has not advanced.
  return static_cast<double>(signatures) / std::max(1e-9, thread_cpu_seconds() - cpu_from);
}

/// The same with OpenSSL's EVP calls alone, outside the server's code:
/// RSASSA-PSS over SHA-1 with a 3072-bit key, the digest context made once.
double openssl_signatures_per_second(double seconds) {
  // The key is generated before the timing starts, with the same size and exponent constants as
  // the server's key, so the two rates are comparable.
  const crypto::OpensslKey key =
      crypto::openssl_generate_rsa_key(crypto::server_key_modulus_bits, crypto::server_key_public_exponent);
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Filled in by EVP_DigestSignInit and owned by the digest context, so it is not freed here.
  EVP_PKEY_CTX* key_context = nullptr;
  if (!context || EVP_DigestSignInit(context.get(), &key_context, EVP_sha1(), nullptr, key.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(key_context, RSA_PKCS1_PSS_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_pss_saltlen(key_context, 20) != 1) {
    throw std::runtime_error("setting up RSASSA-PSS failed");
  }
  // A working copy that is reused for each signature, so no context is allocated inside the timed
  // loop.
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> each(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  return signatures_per_second(
      [&](const std::string& message) {
        std::string signature(EVP_PKEY_get_size(key.get()), '\0');
        // Holds the buffer's capacity on the way in and the signature's real length on the way
        // out.
        std::size_t size = signature.size();
        // Signing uses up a context, so each message gets a fresh copy of the prepared one, and
        // the padding and salt settings don't have to be made again.
        if (EVP_MD_CTX_copy_ex(each.get(), context.get()) != 1 ||
            EVP_DigestSign(each.get(), reinterpret_cast<unsigned char*>(&signature[0]), &size,
                           reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
          throw std::runtime_error("RSASSA-PSS signing failed");
        }
        signature.resize(size);
        return signature;
      },
      seconds);
}

}  // namespace

// A UDP socket that receives datagrams and drops them, so the connections have a real local port
// to name. Its handlers hold a plain pointer to it, so it has to stay in place while a receive is
// pending.
struct Generator::UdpSink {
  // Port 0 lets the system choose a free one, so several generators can run on a machine. The
  // loopback address keeps it unreachable from other hosts.
  explicit UdpSink(boost::asio::io_context& context)
      : socket(context, boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {}
  // Starts the next receive from the handler of the last one, so there is one pending at a time
  // and the single buffer can be reused.
  void do_receive() {
    socket.async_receive(boost::asio::buffer(buffer), [this](const boost::system::error_code& error, std::size_t) {
      // Ends the chain when the socket is closed or the receive cancelled. Other errors are passed
      // over and receiving goes on, as one bad datagram should not stop the sink.
      if (error == boost::asio::error::operation_aborted || !socket.is_open()) return;
      do_receive();
    });
  }
  boost::asio::ip::udp::socket socket;
  std::array<char, 2048> buffer{};
};

// Asking for zero threads still gives one, which the thread arithmetic of the scenarios depends
// on, as it takes remainders by the pool's size.
Generator::Generator(const SuiteOptions& options)
    : options_(options), pool_(std::make_unique<WorkerPool>(std::max<std::size_t>(1, options.threads))) {
  // One key per thread, made in parallel: nothing shares a key between threads.
  keys_.resize(pool_->size());
  std::vector<std::thread> makers;
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    // Each maker writes its own element. The vector got its full size before the threads started
    // and must not be resized until they are joined.
    makers.emplace_back([this, i] { keys_[i] = ombrelin::client::ClientKey::generate(client_key_bits); });
  }
  for (auto& maker : makers) maker.join();
  sink_ = std::make_unique<UdpSink>(pool_->context(0));
  // The first receive is started on thread 0, whose context the socket uses, so the socket's
  // operations stay on one thread.
  pool_->post(0, [this] { sink_->do_receive(); });
}

Generator::~Generator() {
  // The socket is closed on the thread that runs its handlers, so the close can't coincide with a
  // handler that is starting another receive.
  pool_->run_on_each([this](std::size_t i) {
    if (i == 0) {
      boost::system::error_code ignored;
      sink_->socket.close(ignored);
    }
  });
  pool_.reset();
}

// The port the system chose when the socket was bound, available as soon as the generator is
// constructed.
std::uint16_t Generator::udp_sink_port() const { return sink_->socket.local_endpoint().port(); }

std::vector<Row> run_chat_fanout(Generator& generator) {
  std::vector<Row> rows;
  std::vector<std::size_t> settings =
      generator.options().quick ? std::vector<std::size_t>{100} : std::vector<std::size_t>{100, 500};
  // Receiver counts given in the options replace the default list, in quick mode too.
  if (!generator.options().chat_receivers.empty()) settings = generator.options().chat_receivers;
  for (const std::size_t receivers : settings) {
    // Each setting gets a new server and new counters, so memory or queues left from a smaller run
    // don't affect the next.
    const FanoutFigures ours = ombrelin_fanout(generator, receivers);
    Row row;
    row.scenario = "chat fan-out";
    row.setting = format("N = %zu encrypted receivers, %zu-byte messages", receivers, chat_message_bytes);
    row.figure = format("**%.0f ns** server CPU per delivered relay; %.0f relays/s", ours.server_ns_per_delivery,
                        ours.deliveries_per_second);
    row.server_cpu = ours.span.server_text();
    row.generator_cpu = ours.span.generator_text();
    if (!generator.options().redis_binary.empty()) {
      const FanoutFigures redis = redis_fanout(generator, receivers);
      // The ratio is our cost per delivery over that of Redis: 3000 ns against 1500 ns prints as
      // 2.0. It carries its own saturation warning, because the generator can be the limit in one
      // of the two runs and not in the other.
      row.reference = format("redis-server: %.0f ns CPU per delivered message, %.0f messages/s (its CPU %.0f %%, "
                             "generator busiest thread %.0f %%%s); **ratio %.1f**",
                             redis.server_ns_per_delivery, redis.deliveries_per_second,
                             100.0 * redis.span.server_seconds / redis.span.wall_seconds,
                             100.0 * redis.span.busiest_thread_share,
                             redis.span.busiest_thread_share > saturated_thread_share ? " GENERATOR SATURATED" : "",
                             ours.server_ns_per_delivery / redis.server_ns_per_delivery);
    } else {
      row.reference = "redis-server not installed: no anchor";
    }
    rows.push_back(row);
  }
  return rows;
}

std::vector<Row> run_accept(Generator& generator) {
  WorkerPool& pool = generator.pool();
  // Several rounds feed one histogram, so the percentiles cover all crowds together rather than an
  // average of separate percentiles.
  const int rounds = generator.options().quick ? 1 : 5;
  OmbrelinServer server(generator.options().server_binary, static_cast<int>(accept_clients + 100));
  LatencyHistogram latencies;
  SteadyClock::duration widest_start_spread{};
  Counters counters(pool.size());
  // The span covers all rounds with their pauses. The row therefore gives the server's CPU seconds
  // per number of admissions, not as a share of a core, which the pauses would dilute.
  const CpuMark from = mark_cpu(server.pid(), pool);
  for (int round = 0; round < rounds; ++round) {
    Room room;
    // The counters are shared by the rounds, so the second round starts at 200 and is complete at
    // 400.
    const std::uint64_t ready_before = counters.sum(&ThreadCounters::ready);
    // Every connection is made first, then each thread starts its share in one go.
    std::vector<std::vector<std::shared_ptr<GameConnection>>> by_thread(pool.size());
    for (std::size_t i = 0; i < accept_clients; ++i) {
      const std::size_t thread = i % pool.size();
      ThreadCounters* mine = &counters.at(thread);
      GameConnection::Callbacks callbacks;
      callbacks.ready = [mine](GameConnection&) { ++mine->ready; };
      callbacks.ended = [mine](GameConnection&, const std::string& what) {
        mine->last_end = what;
        ++mine->ended;
      };
      auto connection = std::make_shared<GameConnection>(pool.context(thread), generator.key(thread), Goal::admitted,
                                                         "a", generator.udp_sink_port(), std::move(callbacks));
      // Kept in two lists: this one lets a thread start its share, while the room serves for
      // reading the times and for closing.
      by_thread[thread].push_back(connection);
      room.connections.push_back(connection);
      room.thread_of.push_back(thread);
    }
    const auto endpoint = server.endpoint();
    // Every thread waits at a start line until the last one has woken up to
    // its task: a thread that the shared machine woke a millisecond late
    // would otherwise spread the crowd. The wait is bounded, so a thread that
    // never comes holds nobody for long.
    auto at_start_line = std::make_shared<std::atomic<std::size_t>>(0);
    const std::size_t threads = pool.size();
    for (std::size_t thread = 0; thread < threads; ++thread) {
      // The task gets its own copy of the list, and the start line is held by a shared pointer, so
      // neither depends on this round's locals still being there when the task runs.
      auto mine = by_thread[thread];
      pool.post(thread, [mine, endpoint, at_start_line, threads] {
        // Threads that have arrived spin with a yield instead of sleeping, because waking from a
        // sleep would bring back the very delay this avoids.
        ++*at_start_line;
        const auto deadline = SteadyClock::now() + start_line_limit;
        while (*at_start_line < threads && SteadyClock::now() < deadline) std::this_thread::yield();
        for (const auto& connection : mine) connection->start(endpoint);
      });
    }
    // Ends when the whole crowd is admitted or as soon as one connection ends, so a refusal is not
    // waited out.
    const bool all = wait_until([&] {
      return counters.sum(&ThreadCounters::ready) - ready_before >= accept_clients ||
             counters.sum(&ThreadCounters::ended) > 0;
    });
    if (!all || counters.sum(&ThreadCounters::ended) > 0) {
      throw std::runtime_error("not every client was admitted: " + describe_ends(counters, pool));
    }
    // The times are written on the worker threads and read here. That works because the wait above
    // has seen all of them counted as ready, after which they don't change.
    auto first_start = room.connections.front()->connect_started();
    auto last_start = first_start;
    for (const auto& connection : room.connections) {
      latencies.record(std::chrono::duration_cast<std::chrono::microseconds>(connection->admitted_at() -
                                                                              connection->connect_started())
                           .count());
      first_start = std::min(first_start, connection->connect_started());
      last_start = std::max(last_start, connection->connect_started());
    }
    // "At once" as the machine manages it: each loopback connect does its
    // handshake inside the call, so a crowd takes a while to issue. Each
    // latency counts from its own connect, so the spread only shows how far
    // the crowd is from arriving in one instant.
    widest_start_spread = std::max(widest_start_spread, last_start - first_start);
    // Emptied before the next round, so the server starts each crowd without the clients of the
    // last one.
    empty_room(generator, room);
    // Let the server see every disconnect before the next crowd comes.
    sleep_for_seconds(0.5);
  }
  // Taken after the last round's pause, so the server's work on the disconnects is part of its CPU
  // time.
  const CpuSpan span(from, mark_cpu(server.pid(), pool));
  Row row;
  row.scenario = "accept";
  row.setting = format("%zu clients connect at once, %d round%s", accept_clients, rounds, rounds == 1 ? "" : "s");
  row.figure = format("connect to Admitted: p50 **%.2f ms**, p99 **%.2f ms** (max %.2f ms); connects issued within %.2f ms",
                      static_cast<double>(latencies.percentile_us(0.5)) / 1000.0,
                      static_cast<double>(latencies.percentile_us(0.99)) / 1000.0,
                      static_cast<double>(latencies.max_us()) / 1000.0,
                      std::chrono::duration<double, std::milli>(widest_start_spread).count());
  // With five rounds of 200 clients the number shown is 1000.
  row.server_cpu = format("%.2f s for %zu admissions", span.server_seconds, accept_clients * rounds);
  row.generator_cpu = span.generator_text();
  return {row};
}

std::vector<Row> run_handshake(Generator& generator) {
  WorkerPool& pool = generator.pool();
  const bool quick = generator.options().quick;
  OmbrelinServer server(generator.options().server_binary, 100);
  Counters counters(pool.size());
  const auto endpoint = server.endpoint();
  // Each of the loops runs on one thread: when a handshake completes, that
  // connection closes and the next one starts, until `running` goes false.
  struct Loop {
    // Keeps the loop's present connection alive and lets the end of the run close it. It is read
    // and replaced on the loop's own thread.
    std::shared_ptr<GameConnection> current;
  };
  std::atomic<bool> running{true};
  std::vector<Loop> loops(handshake_concurrency);
  // A named std::function, because the ready callback has to call it again for the next
  // connection. The callbacks hold references to it, to `running` and to `loops`, so all of these
  // must stay until the connections are closed.
  std::function<void(std::size_t)> start_next = [&](std::size_t index) {
    // The thread follows from the index, so a loop stays on one thread for the whole run. With
    // four threads, loops 1 and 5 share thread 1.
    const std::size_t thread = index % pool.size();
    ThreadCounters* mine = &counters.at(thread);
    GameConnection::Callbacks callbacks;
    callbacks.ready = [mine, index, &running, &start_next](GameConnection& done) {
      ++mine->ready;
      // The finished connection is closed first, because start_next replaces the loop's reference
      // to it.
      done.close();
      if (running) start_next(index);
    };
    callbacks.ended = [mine](GameConnection&, const std::string& what) {
      mine->last_end = what;
      ++mine->ended;
    };
    loops[index].current = std::make_shared<GameConnection>(pool.context(thread), generator.key(thread), Goal::hello,
                                                            "h", generator.udp_sink_port(), std::move(callbacks));
    loops[index].current->start(endpoint);
  };
  for (std::size_t i = 0; i < handshake_concurrency; ++i) pool.post(i % pool.size(), [i, &start_next] { start_next(i); });
  // Lets all the loops get going, so the interval measures a steady flow with handshakes already
  // at different stages.
  sleep_for_seconds(quick ? 0.5 : 2.0);
  const CpuMark from = mark_cpu(server.pid(), pool);
  const std::uint64_t done_from = counters.sum(&ThreadCounters::ready);
  sleep_for_seconds(quick ? 2.0 : 10.0);
  const std::uint64_t done_to = counters.sum(&ThreadCounters::ready);
  const CpuSpan span(from, mark_cpu(server.pid(), pool));
  // Cleared before the connections are closed, so a handshake that completes after this can't
  // start another. A callback already in progress finishes first, as the closing task runs on the
  // same thread.
  running = false;
  pool.run_on_each([&](std::size_t thread) {
    // Visits the loops that belong to this thread by stepping through the indices it was given:
    // with four threads, thread 1 closes loops 1 and 5.
    for (std::size_t i = thread; i < loops.size(); i += pool.size()) {
      if (loops[i].current) loops[i].current->close();
    }
  });
  if (counters.sum(&ThreadCounters::ended) > 0) {
    throw std::runtime_error("a handshake failed: " + describe_ends(counters, pool));
  }
  const double per_second = static_cast<double>(done_to - done_from) / span.wall_seconds;

  // What signing costs on this machine, on one core: the server signs once
  // per login. OpenSSL on its own, and the server's own signing key.
  const double seconds_each = quick ? 0.5 : 3.0;
  // Measured after the loops have stopped, and on the calling thread, so the signing does not
  // compete with the handshake load.
  const double library_rate = openssl_signatures_per_second(seconds_each);
  // Made outside the timed part, so the cost of creating the key is not counted as signing.
  const crypto::ServerKey key;
  const double server_key_rate = signatures_per_second(
      [&key](const std::string& message) { return key.sign(message); }, seconds_each);

  Row row;
  row.scenario = "handshake";
  row.setting = format("Login, Register, Hello with %zu at a time (2048-bit client keys)", handshake_concurrency);
  row.figure = format("**%.0f** handshakes/s", per_second);
  row.reference = format("RSA-3072 PSS/SHA-1 signatures per second on one core: OpenSSL alone **%.0f**, "
                         "this build's signing key (crypto::ServerKey) %.0f",
                         library_rate, server_key_rate);
  // 8 s of server CPU for 4000 handshakes gives 2.00 ms each. The floor of 1 keeps the division
  // defined when none completed.
  row.server_cpu = span.server_text() + format(", %.2f ms per handshake", 1000.0 * span.server_seconds /
                                                                              std::max(1.0, static_cast<double>(done_to - done_from)));
  row.generator_cpu = span.generator_text();
  return {row};
}

std::vector<Row> run_movement(Generator& generator) {
  WorkerPool& pool = generator.pool();
  const bool quick = generator.options().quick;
  std::vector<std::size_t> settings =
      quick ? std::vector<std::size_t>{100} : std::vector<std::size_t>{100, 250, 500, 750};
  if (!generator.options().movement_players.empty()) settings = generator.options().movement_players;
  std::vector<Row> rows;
  for (const std::size_t players : settings) {
    OmbrelinServer server(generator.options().server_binary, static_cast<int>(players + 100));
    Counters counters(pool.size());
    // Keeps the latencies of the filling and warm-up phases out of the histogram. Relays are
    // counted regardless, since the figures use the difference of two readings.
    std::atomic<bool> recording{false};
    Room room;
    fill_room(generator, room, server.endpoint(), players, Goal::joined, filling_concurrency, 0, counters,
              [&recording](ThreadCounters& mine, GameConnection&, std::uint8_t got, const std::string& body) {
                if (got != header::MoveRelay) return;
                const auto relay = ombrelin::client::parse_move_relay(body);
                if (!relay) return;
                ++mine.delivered;
                // Relaxed order is enough, as the flag guards no other data. A few samples more or
                // less at the edges don't matter.
                if (!recording.load(std::memory_order_relaxed)) return;
                // Puts the send time back together from the three 16-bit fields of the record, the
                // highest first. Fields 0, 76 and 19264 give 76 * 65536 + 19264 = 5000000
                // microseconds. This relies on the server relaying the fields unchanged.
                const std::int64_t sent_us = (static_cast<std::int64_t>(relay->record.first) << 32) |
                                             (static_cast<std::int64_t>(relay->record.second) << 16) |
                                             static_cast<std::int64_t>(relay->record.third);
                mine.latencies.record(micros_since_epoch(SteadyClock::now()) - sent_us);
              });
    // Every thread moves its own players from one timer: each player sends a
    // Move carrying its send time every 1/6 s, starting at a random phase.
    struct Mover {
      std::shared_ptr<GameConnection> connection;
      // When this player's next Move is due.
      SteadyClock::time_point next;
    };
    struct ThreadMovers {
      std::vector<Mover> movers;
      std::unique_ptr<boost::asio::steady_timer> timer;
    };
    // Has its full size from the start and is not resized, since the tick function takes
    // references into it on all threads at once.
    std::vector<ThreadMovers> movers(pool.size());
    const auto period = std::chrono::duration_cast<SteadyClock::duration>(Seconds(1.0 / moves_per_second));
    // A fixed seed gives the same phases in every run, so that two runs send in the same pattern.
    std::mt19937 random(7);
    const auto now = SteadyClock::now();
    for (std::size_t i = 0; i < room.connections.size(); ++i) {
      // Spreads the players over one period of about 167 ms. Without it all of them would move in
      // the same tick, and the latency would show the burst rather than the steady load.
      const auto phase = SteadyClock::duration(random() % static_cast<std::uint64_t>(period.count()));
      // Players are grouped by the thread that owns their connection, so the tick can send
      // directly without posting.
      movers[room.thread_of[i]].movers.push_back({room.connections[i], now + phase});
    }
    std::atomic<bool> moving{true};
    // Runs on the thread it is given: sends for the players that are due, then sets the timer that
    // calls it again. Its callbacks refer to this variable, so it must stay alive until the timers
    // are cancelled and the threads have passed a barrier.
    std::function<void(std::size_t)> tick = [&](std::size_t thread) {
      ThreadMovers& mine = movers[thread];
      const auto at = SteadyClock::now();
      for (Mover& mover : mine.movers) {
        if (mover.next > at) continue;
        const std::int64_t us = micros_since_epoch(at);
        ombrelin::client::MoveRecord record;
        // The casts keep the low 16 bits of each shifted value, so the fields together hold 48
        // bits, which is enough for more than eight years of microseconds.
        record.first = static_cast<std::uint16_t>(us >> 32);
        record.second = static_cast<std::uint16_t>(us >> 16);
        record.third = static_cast<std::uint16_t>(us);
        mover.connection->send(header::Move, ombrelin::client::move_body(record));
        ++counters.at(thread).sent;
        // Advances from the due time, not from now, so the small delays of the ticks don't add up
        // and the average rate stays at six per second.
        mover.next += period;
        // A mover that fell behind starts afresh rather than sending a burst.
        if (mover.next < at) mover.next = at + period;
      }
      // The end of the run is noticed here: without a new wait the chain of ticks stops by itself.
      if (!moving) return;
      mine.timer->expires_after(move_tick);
      // A cancelled wait arrives with an error and does not tick again.
      mine.timer->async_wait([&tick, thread](const boost::system::error_code& error) {
        if (!error) tick(thread);
      });
    };
    pool.run_on_each([&](std::size_t thread) {
      // The timer is made on the thread that will use it, and the first tick runs there at once.
      movers[thread].timer = std::make_unique<boost::asio::steady_timer>(pool.context(thread));
      tick(thread);
    });
    sleep_for_seconds(quick ? 0.5 : 2.0);
    recording = true;
    const CpuMark from = mark_cpu(server.pid(), pool);
    // The counters are read inside the two CPU marks, as in measure_fanout.
    const std::uint64_t sent_from = counters.sum(&ThreadCounters::sent);
    const std::uint64_t relays_from = counters.sum(&ThreadCounters::delivered);
    sleep_for_seconds(quick ? 1.5 : 10.0);
    const std::uint64_t sent_to = counters.sum(&ThreadCounters::sent);
    const std::uint64_t relays_to = counters.sum(&ThreadCounters::delivered);
    const CpuSpan span(from, mark_cpu(server.pid(), pool));
    recording = false;
    // Needed besides the cancel below, because a timer that has already expired can't be
    // cancelled: its tick would otherwise still run and set the timer again.
    moving = false;
    LatencyHistogram latencies;
    std::mutex merge_mutex;
    pool.run_on_each([&](std::size_t thread) {
      movers[thread].timer->cancel();
      std::lock_guard<std::mutex> lock(merge_mutex);
      // Each histogram is merged on the thread that writes it, and the lock protects the common
      // result from the other threads.
      latencies.merge(counters.at(thread).latencies);
    });
    if (counters.sum(&ThreadCounters::ended) > 0) {
      throw std::runtime_error("a player's connection ended: " + describe_ends(counters, pool));
    }
    empty_room(generator, room);
    // By now the connections are closed and the ticks have stopped. The timers are destroyed on
    // their own threads, where their handlers ran.
    pool.run_on_each([&](std::size_t thread) { movers[thread].timer.reset(); });
    const double moves = static_cast<double>(sent_to - sent_from);
    const double relays = static_cast<double>(relays_to - relays_from);
    Row row;
    row.scenario = "movement";
    row.setting = format("N = %zu players, %.0f Moves/s each", players, moves_per_second);
    // A Move is expected to reach everyone but its sender. With 100 players and 600 Moves per
    // second that makes 600 * 99 = 59400 relays per second. A share well below 100 % means that
    // the server or the generator did not keep up, and the latencies must be read with that in
    // mind.
    row.figure = format("relay latency p50 **%.2f ms**, p99 **%.2f ms**; %.0f relays/s (%.0f %% of %.0f expected)",
                        static_cast<double>(latencies.percentile_us(0.5)) / 1000.0,
                        static_cast<double>(latencies.percentile_us(0.99)) / 1000.0, relays / span.wall_seconds,
                        100.0 * relays / std::max(1.0, moves * static_cast<double>(players - 1)),
                        moves * static_cast<double>(players - 1) / span.wall_seconds);
    // All of the server's CPU time is spread over the relays, so reading the Moves is included.
    row.reference = format("%.0f ns server CPU per relay", span.server_seconds * 1e9 / std::max(1.0, relays));
    row.server_cpu = format("**%.0f %%** of one core", 100.0 * span.server_seconds / span.wall_seconds);
    row.generator_cpu = span.generator_text();
    rows.push_back(row);
  }
  return rows;
}

std::vector<Row> run_memory(Generator& generator) {
  WorkerPool& pool = generator.pool();
  const std::size_t sessions = generator.options().quick ? 200 : 1000;
  OmbrelinServer server(generator.options().server_binary, static_cast<int>(sessions + 100));
  // Gives the new server time to finish starting, so its own start-up memory lands in the baseline
  // and not in the sessions' share.
  sleep_for_seconds(0.5);
  const auto before = sample_process(server.pid());
  if (!before) throw std::runtime_error("the server under test is gone");
  Counters counters(pool.size());
  Room room;
  const CpuMark from = mark_cpu(server.pid(), pool);
  // No command handler is passed, as what arrives is of no interest here. The goal is `joined`, so
  // the sessions measured have gone through the whole login.
  fill_room(generator, room, server.endpoint(), sessions, Goal::joined, filling_concurrency, 0, counters, nullptr);
  // Idle: nothing is sent; the sessions must stay.
  sleep_for_seconds(generator.options().quick ? 0.5 : 3.0);
  // Sampled while all sessions are still connected. After empty_room the server could already have
  // released their memory.
  const auto after = sample_process(server.pid());
  const CpuSpan span(from, mark_cpu(server.pid(), pool));
  if (!after) throw std::runtime_error("the server under test is gone");
  // A session that dropped out would make the memory per session look too small, so one ended
  // connection rejects the run.
  if (counters.sum(&ThreadCounters::ended) > 0) {
    throw std::runtime_error("an idle session ended: " + describe_ends(counters, pool));
  }
  empty_room(generator, room);
  // Both values become doubles before the subtraction, so a server that shrank gives a negative
  // figure and not a huge wrapped one. Growth of 20 MiB over 1000 sessions prints as 20.5 KiB.
  const double per_session = (static_cast<double>(after->resident_bytes) - static_cast<double>(before->resident_bytes)) /
                             static_cast<double>(sessions);
  Row row;
  row.scenario = "memory";
  row.setting = format("%zu idle joined sessions", sessions);
  row.figure = format("**%s** resident per session", kib(per_session).c_str());
  // Shows the totals behind the figure, so a reader can judge how large the growth is against the
  // baseline.
  row.reference = format("resident %s with none, %s with %zu", kib(static_cast<double>(before->resident_bytes)).c_str(),
                         kib(static_cast<double>(after->resident_bytes)).c_str(), sessions);
  row.server_cpu = format("%.2f s to admit and join them", span.server_seconds);
  row.generator_cpu = span.generator_text();
  return {row};
}

}  // namespace bench
