// chat: publishers send to N joined encrypted receivers as fast as the
// server takes them; every message must reach every receiver in order. The
// same fan-out through redis-server's PUBLISH, driven as hard as it goes
// (chat_drivings), is the anchor beside it. With --netns both run again
// with the clients in a network namespace of their own, over a veth pair.

#include <array>
#include <cinttypes>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string_view>

#include "bench/scenarios/scenarios.hpp"
#include "bench/suite/client_namespace.hpp"
#include "bench/suite/cpu_span.hpp"
#include "bench/suite/redis_connection.hpp"
#include "bench/suite/room.hpp"
#include "bench/suite/servers.hpp"
#include "bench/suite/stamps.hpp"
#include "bench/suite/worker_pool.hpp"
#include "client/messages.hpp"
#include "protocol/protocol.hpp"

namespace bench {

namespace {

namespace header = ombrelin::protocol::header;

constexpr std::size_t chat_message_bytes = 120;
constexpr const char* redis_channel = "room";
/// How long the relays still on their way after the measured interval may take.
constexpr std::chrono::milliseconds drain_limit{30000};
/// The most publishers a run may have: each receiver keeps a sequence per publisher.
constexpr std::size_t max_publishers = 8;

/// A chat text of exactly chat_message_bytes: its number in ten digits, then
/// letters that don't compress, so the frame is not shrunk by the compressor.
class ChatTexts {
public:
  ChatTexts() {
    std::mt19937 random(12345);
    const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    padding_.resize(chat_message_bytes - prefix_bytes - digits - suffix_bytes);
    for (char& c : padding_) c = letters[random() % letters.size()];
  }
  std::string text(std::uint64_t number) const {
    char digits_text[digits + 1];
    std::snprintf(digits_text, sizeof digits_text, "%010" PRIu64, number);
    return std::string("{\"text\":\"") + digits_text + padding_ + "\"}";
  }
  /// The number of a text made by text(); nothing for another text.
  static std::optional<std::uint64_t> number(std::string_view text) {
    if (text.size() < prefix_bytes + digits || text.substr(0, prefix_bytes) != "{\"text\":\"") return std::nullopt;
    std::uint64_t value = 0;
    for (std::size_t i = prefix_bytes; i < prefix_bytes + digits; ++i) {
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

/// How a fan-out run drives its server.
struct ChatDriving {
  /// Sending connections, each with its own window and its own numbers.
  std::size_t publishers = 0;
  /// Messages each publisher keeps unacknowledged.
  std::uint64_t window = 0;
  /// Messages a publisher sends in one write.
  std::uint64_t batch = 0;
  /// The most a receiver's read takes.
  std::size_t read_bytes = 0;

  /// The driving in the row's words.
  std::string text() const {
    return format("%zu publisher%s x %" PRIu64 " in flight in writes of %" PRIu64 ", reads of up to %zu KiB",
                  publishers, publishers == 1 ? "" : "s", window, batch, read_bytes / 1024);
  }
};

/// How each server is driven.
struct ChatDrivings {
  ChatDriving ours;
  ChatDriving redis;
};

/// Redis's CPU per delivered message is lowest when each pass of its loop
/// has many PUBLISHes to put into every subscriber's buffer before it writes
/// them out: deep pipelines (from 1 publisher with 64 in flight to 2 with
/// 512 took it from about 300 and 410 ns to 250 and 320 at N = 100 and 500;
/// more publishers, deeper windows or bigger writes did not lower it
/// further). Our server is at a full core already with one publisher and 64
/// in flight, and is cheapest per relay so: 2 publishers with 512 in flight
/// cost it the same at N = 100 and about 15 % more at N = 500 (a receiver's
/// backlog then spills out of the cache between its writes). The options
/// set both.
ChatDrivings chat_drivings(const Options& options) {
  ChatDrivings drivings{{1, 64, 16, 256 * 1024}, {2, 512, 64, 256 * 1024}};
  for (ChatDriving* driving : {&drivings.ours, &drivings.redis}) {
    if (options.publishers) driving->publishers = static_cast<std::size_t>(*options.publishers);
    if (options.window) driving->window = static_cast<std::uint64_t>(*options.window);
    if (options.batch) driving->batch = static_cast<std::uint64_t>(*options.batch);
    if (options.read_kib) driving->read_bytes = static_cast<std::size_t>(*options.read_kib) * 1024;
    driving->publishers = std::min(driving->publishers, max_publishers);
    driving->batch = std::min(driving->batch, driving->window);
  }
  return drivings;
}

/// The next number a receiver expects from each publisher.
struct Sequences {
  std::array<std::uint64_t, max_publishers> next{};
};

/// Publisher p of P numbers its k-th message k * P + p, so that a receiver
/// tells the publishers apart and checks the order of each.
std::uint64_t chat_number(std::uint64_t sequence, std::size_t publisher, std::size_t publishers) {
  return sequence * publishers + publisher;
}

/// A receiver's check of one relay: each publisher's numbers come one after another.
void note_chat_number(Sequences& sequences, std::size_t publishers, std::optional<std::uint64_t> number,
                      ThreadCounters& counters) {
  if (!number) return;
  const auto publisher = static_cast<std::size_t>(*number % publishers);
  const std::uint64_t sequence = *number / publishers;
  if (sequence != sequences.next[publisher]) ++counters.out_of_order;
  sequences.next[publisher] = sequence + 1;
  ++counters.delivered;
}

/// One publisher on its thread: a window of unacknowledged messages, topped
/// up one batch at a time whenever its own copy of a message comes back.
struct ChatSender {
  ChatSender(const ChatTexts& texts, const ChatDriving& driving, std::size_t index)
      : texts(texts), driving(driving), index(index) {}
  const ChatTexts& texts;
  const ChatDriving& driving;
  const std::size_t index;
  std::function<void(const std::string&, bool last_of_batch)> send;
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> acknowledged{0};
  std::atomic<bool> sending{false};

  void top_up() {
    while (sending && sent - acknowledged + driving.batch <= driving.window) {
      for (std::uint64_t i = 0; i < driving.batch; ++i) {
        send(texts.text(chat_number(sent.load(), index, driving.publishers)), i + 1 == driving.batch);
        ++sent;
      }
    }
  }
  /// Every number its connection hears; only its own acknowledge.
  void heard(std::optional<std::uint64_t> number) {
    if (!number || *number % driving.publishers != index) return;
    ++acknowledged;
    top_up();
  }
};

/// The publishers of one run, publisher i on worker i modulo the pool's
/// size; receivers on every worker but the first, which publisher 0 has to
/// itself (with more publishers than that, they share with receivers).
class ChatSenders {
public:
  ChatSenders(const ChatDriving& driving, std::size_t threads) : threads_(threads) {
    for (std::size_t i = 0; i < driving.publishers; ++i) {
      all_.push_back(std::make_unique<ChatSender>(texts_, driving, i));
    }
  }
  std::size_t size() const { return all_.size(); }
  ChatSender& at(std::size_t index) { return *all_[index]; }
  std::size_t thread_of(std::size_t index) const { return index % threads_; }
  std::size_t first_receiver_thread() const { return threads_ > 1 ? 1 : 0; }
  std::uint64_t sent() const {
    std::uint64_t total = 0;
    for (const auto& sender : all_) total += sender->sent;
    return total;
  }

private:
  ChatTexts texts_;
  std::size_t threads_;
  std::vector<std::unique_ptr<ChatSender>> all_;
};

/// What a fan-out run measured over its interval.
struct FanoutFigures {
  double deliveries_per_second = 0;
  /// Nothing when the server's CPU is not known.
  std::optional<double> server_ns_per_delivery;
  CpuSpan span;
};

/// Warm-up, measured interval, then the drain: every receiver must get every
/// message, each publisher's in order.
FanoutFigures measure_fanout(Generator& generator, std::optional<pid_t> server, ChatSenders& senders,
                             Counters& counters, std::size_t receivers, const char* what) {
  const bool quick = generator.quick();
  WorkerPool& pool = generator.pool();
  const auto mark = [&] { return mark_cpu(server, pool); };
  for (std::size_t i = 0; i < senders.size(); ++i) {
    ChatSender* sender = &senders.at(i);
    pool.post(senders.thread_of(i), [sender] {
      sender->sending = true;
      sender->top_up();
    });
  }
  sleep_for_seconds(quick ? 0.5 : 2.0);
  const CpuMark from = mark();
  const std::uint64_t delivered_from = counters.sum(&ThreadCounters::delivered);
  sleep_for_seconds(quick ? 1.5 : 10.0);
  const std::uint64_t delivered_to = counters.sum(&ThreadCounters::delivered);
  const CpuMark to = mark();
  for (std::size_t i = 0; i < senders.size(); ++i) {
    ChatSender* sender = &senders.at(i);
    pool.post(senders.thread_of(i), [sender] { sender->sending = false; });
  }
  pool.run_on_each([](std::size_t) {});
  const std::uint64_t expected = senders.sent() * receivers;
  const bool drained = wait_for([&] { return counters.sum(&ThreadCounters::delivered) >= expected; }, drain_limit);
  // A connection that ended explains the relays it did not get.
  if (counters.sum(&ThreadCounters::ended) > 0) {
    throw std::runtime_error(std::string(what) + ": a connection ended: " + counters.describe_ends(pool));
  }
  const std::uint64_t delivered = counters.sum(&ThreadCounters::delivered);
  if (!drained || delivered != expected) {
    throw std::runtime_error(format("%s: %" PRIu64 " relays of %" PRIu64 " arrived", what, delivered, expected));
  }
  if (counters.sum(&ThreadCounters::out_of_order) > 0) {
    throw std::runtime_error(
        format("%s: %" PRIu64 " relays out of order", what, counters.sum(&ThreadCounters::out_of_order)));
  }
  const CpuSpan span(from, to);
  const double deliveries = static_cast<double>(delivered_to - delivered_from);
  if (deliveries <= 0) throw std::runtime_error(std::string(what) + ": nothing was delivered");
  FanoutFigures figures{deliveries / span.wall_seconds, std::nullopt, span};
  if (span.server_seconds) figures.server_ns_per_delivery = *span.server_seconds * 1e9 / deliveries;
  return figures;
}

FanoutFigures ombrelin_fanout(Generator& generator, std::size_t receivers, const ChatDriving& driving,
                              const ClientNamespace* clients) {
  WorkerPool& pool = generator.pool();
  const auto server = generator.server(static_cast<int>(receivers + driving.publishers + 100));
  const auto endpoint = client_endpoint(server->endpoint(), clients);
  Counters counters(pool.size());
  ChatSenders senders(driving, pool.size());
  // One per receiver, each touched only on its receiver's thread (its index is the connection's tag).
  std::vector<Sequences> sequences(receivers);
  const std::size_t publishers = driving.publishers;
  std::vector<std::shared_ptr<GameConnection>> sending_connections(publishers);
  // After everything its connections' callbacks touch, so that it closes them first.
  Room room(pool);
  fill_room(
      generator, room, endpoint, receivers, Goal::joined, filling_concurrency, senders.first_receiver_thread(),
      counters,
      [&sequences, publishers](ThreadCounters& mine, GameConnection& connection, std::uint8_t got,
                               const std::string& body) {
        if (got != header::MessageRelay) return;
        const auto relay = ombrelin::client::parse_message_relay(body);
        if (relay) note_chat_number(sequences[connection.tag], publishers, ChatTexts::number(relay->message), mine);
      },
      driving.read_bytes);
  pool.run_on_each([&room](std::size_t thread) {
    for (std::size_t i = 0; i < room.connections.size(); ++i) {
      if (room.thread_of[i] == thread) room.connections[i]->tag = i;
    }
  });

  for (std::size_t i = 0; i < publishers; ++i) {
    const std::size_t thread = senders.thread_of(i);
    ThreadCounters* mine = &counters.at(thread);
    ChatSender* sender = &senders.at(i);
    GameConnection::Callbacks callbacks;
    callbacks.ready = [mine](GameConnection&) { ++mine->ready; };
    callbacks.command = [sender](GameConnection&, std::uint8_t got, const std::string& body) {
      if (got != header::MessageRelay) return;
      const auto relay = ombrelin::client::parse_message_relay(body);
      if (relay) sender->heard(ChatTexts::number(relay->message));
    };
    callbacks.ended = [mine](GameConnection&, const std::string& what) {
      mine->last_end = "sender: " + what;
      ++mine->ended;
    };
    auto connection = std::make_shared<GameConnection>(pool.context(thread), generator.key(thread), Goal::joined,
                                                       "sender" + std::to_string(i), generator.udp_sink_port(),
                                                       std::move(callbacks));
    connection->set_read_bytes(driving.read_bytes);
    sending_connections[i] = connection;
    sender->send = [connection](const std::string& text, bool last) {
      connection->send(header::Message, text, last);
    };
    room.add(connection, thread);
    const std::uint64_t ready_before = counters.sum(&ThreadCounters::ready);
    pool.post(thread, [connection, endpoint] { connection->start(endpoint); });
    if (!wait_for([&] {
          return counters.sum(&ThreadCounters::ready) > ready_before || counters.sum(&ThreadCounters::ended) > 0;
        }) ||
        counters.sum(&ThreadCounters::ended) > 0) {
      throw std::runtime_error("a chat sender could not join: " + counters.describe_ends(pool));
    }
  }
  const FanoutFigures figures = measure_fanout(generator, server->pid(), senders, counters, receivers, "ombrelin");
  room.empty();
  return figures;
}

/// Redis connections on the worker threads, closed on their threads when it
/// goes (also when a scenario throws): declare it after what their callbacks touch.
class RedisConnections {
public:
  explicit RedisConnections(WorkerPool& pool) : pool_(pool) {}
  ~RedisConnections() { close_all(); }
  RedisConnections(const RedisConnections&) = delete;
  RedisConnections& operator=(const RedisConnections&) = delete;

  void add(std::shared_ptr<RedisConnection> connection, std::size_t thread) {
    connections_.push_back(std::move(connection));
    thread_of_.push_back(thread);
  }
  void start_all(const boost::asio::ip::tcp::endpoint& endpoint) {
    for (std::size_t i = 0; i < connections_.size(); ++i) {
      auto connection = connections_[i];
      pool_.post(thread_of_[i], [connection, endpoint] { connection->start(endpoint); });
    }
  }
  void close_all() {
    if (connections_.empty()) return;
    for (std::size_t i = 0; i < connections_.size(); ++i) {
      auto connection = connections_[i];
      pool_.post(thread_of_[i], [connection] { connection->close(); });
    }
    pool_.run_on_each([](std::size_t) {});
    connections_.clear();
    thread_of_.clear();
  }
  std::size_t size() const { return connections_.size(); }

private:
  WorkerPool& pool_;
  std::vector<std::shared_ptr<RedisConnection>> connections_;
  std::vector<std::size_t> thread_of_;
};

FanoutFigures redis_fanout(Generator& generator, std::size_t receivers, const ChatDriving& driving,
                           const ClientNamespace* clients) {
  WorkerPool& pool = generator.pool();
  RedisServer server(generator.options().redis_binary,
                     clients ? std::optional(clients->server_address()) : std::nullopt);
  Counters counters(pool.size());
  ChatSenders senders(driving, pool.size());
  std::vector<Sequences> sequences(receivers);
  const std::size_t publishers = driving.publishers;
  // One batch in the making per publisher, touched on its thread.
  std::vector<std::string> batches(publishers);
  RedisConnections connections(pool);
  const std::size_t first = senders.first_receiver_thread();
  const std::size_t span = pool.size() - first;
  for (std::size_t i = 0; i < receivers; ++i) {
    const std::size_t thread = first + i % span;
    ThreadCounters* mine = &counters.at(thread);
    RedisConnection::Callbacks callbacks;
    callbacks.ready = [mine](RedisConnection&) { ++mine->ready; };
    callbacks.message = [mine, &sequences, publishers](RedisConnection& connection, std::string_view payload) {
      note_chat_number(sequences[connection.tag], publishers, ChatTexts::number(payload), *mine);
    };
    callbacks.ended = [mine](RedisConnection&, const std::string& what) {
      mine->last_end = what;
      ++mine->ended;
    };
    auto connection = std::make_shared<RedisConnection>(pool.context(thread), redis_channel, std::move(callbacks));
    connection->tag = i;
    connection->set_read_bytes(driving.read_bytes);
    connections.add(std::move(connection), thread);
  }
  // A publisher can't subscribe on its own connection, so a subscriber on
  // its thread stands for its ears: a message is acknowledged when it hears it.
  for (std::size_t p = 0; p < publishers; ++p) {
    const std::size_t thread = senders.thread_of(p);
    ThreadCounters* mine = &counters.at(thread);
    ChatSender* sender = &senders.at(p);
    const auto ended = [mine](RedisConnection&, const std::string& what) {
      mine->last_end = "publisher: " + what;
      ++mine->ended;
    };
    RedisConnection::Callbacks publisher_callbacks;
    publisher_callbacks.ready = [mine](RedisConnection&) { ++mine->ready; };
    publisher_callbacks.ended = ended;
    auto publisher =
        std::make_shared<RedisConnection>(pool.context(thread), std::string(), std::move(publisher_callbacks));
    RedisConnection::Callbacks echo_callbacks;
    echo_callbacks.ready = [mine](RedisConnection&) { ++mine->ready; };
    echo_callbacks.message = [sender](RedisConnection&, std::string_view payload) {
      sender->heard(ChatTexts::number(payload));
    };
    echo_callbacks.ended = ended;
    std::string* batch = &batches[p];
    sender->send = [batch, publisher](const std::string& text, bool last) {
      *batch += resp_command({"PUBLISH", redis_channel, text});
      if (last) {
        publisher->send_raw(*batch);
        batch->clear();
      }
    };
    auto echo = std::make_shared<RedisConnection>(pool.context(thread), redis_channel, std::move(echo_callbacks));
    echo->set_read_bytes(driving.read_bytes);
    connections.add(std::move(echo), thread);
    connections.add(std::move(publisher), thread);
  }
  connections.start_all(server.endpoint());
  if (!wait_for([&] {
        return counters.sum(&ThreadCounters::ready) >= connections.size() || counters.sum(&ThreadCounters::ended) > 0;
      }) ||
      counters.sum(&ThreadCounters::ended) > 0) {
    throw std::runtime_error("redis subscribers could not subscribe: " + counters.describe_ends(pool));
  }
  const FanoutFigures figures = measure_fanout(generator, server.pid(), senders, counters, receivers, "redis");
  connections.close_all();
  return figures;
}

/// The rows of one setting of the clients' network: loopback, or the veth
/// pair of `clients`.
void chat_rows(Generator& generator, const std::vector<std::size_t>& settings, const ClientNamespace* clients,
               std::vector<Row>& rows) {
  const ChatDrivings drivings = chat_drivings(generator.options());
  for (const std::size_t receivers : settings) {
    const FanoutFigures ours = ombrelin_fanout(generator, receivers, drivings.ours, clients);
    Row row;
    row.scenario = clients ? "chat fan-out (veth)" : "chat fan-out";
    row.setting = format("N = %zu encrypted receivers, %zu-byte messages", receivers, chat_message_bytes);
    if (clients) row.setting += ", clients in another network namespace";
    row.figure = ours.server_ns_per_delivery ? format("**%.0f ns** server CPU per delivered relay; %.0f relays/s",
                                                      *ours.server_ns_per_delivery, ours.deliveries_per_second)
                                             : format("%.0f relays/s", ours.deliveries_per_second);
    row.server_cpu = ours.span.server_text();
    row.generator_cpu = ours.span.generator_text();
    if (!generator.options().redis_binary.empty()) {
      const FanoutFigures redis = redis_fanout(generator, receivers, drivings.redis, clients);
      const double redis_ns = redis.server_ns_per_delivery.value_or(0);
      row.reference = format(
          "redis-server: %.0f ns CPU per delivered message, %.0f messages/s (its CPU %.0f %%, "
          "generator busiest thread %.0f %%%s)",
          redis_ns, redis.deliveries_per_second, 100.0 * redis.span.server_or_zero() / redis.span.wall_seconds,
          100.0 * redis.span.busiest_thread_share,
          redis.span.busiest_thread_share > saturated_thread_share ? " GENERATOR SATURATED" : "");
      if (ours.server_ns_per_delivery && redis_ns > 0) {
        row.reference += format("; **ratio %.1f**", *ours.server_ns_per_delivery / redis_ns);
      }
      row.reference += "; redis-server driven by " + drivings.redis.text() + "; ours by " + drivings.ours.text();
    } else {
      row.reference = "redis-server not installed: no anchor; ours driven by " + drivings.ours.text();
    }
    rows.push_back(row);
  }
}

}  // namespace

void run_chat(Generator& generator, std::vector<Row>& rows) {
  std::vector<std::size_t> settings =
      generator.quick() ? std::vector<std::size_t>{100} : std::vector<std::size_t>{100, 500};
  if (!generator.options().chat_receivers.empty()) settings = generator.options().chat_receivers;
  chat_rows(generator, settings, nullptr, rows);
  with_client_namespace(generator.options(), generator.pool(), "chat fan-out (veth)", rows,
                        [&](const ClientNamespace& clients) { chat_rows(generator, settings, &clients, rows); });
}

}  // namespace bench
