// chat: one sender, N joined encrypted receivers; every message must reach
// every receiver in order. The same fan-out through redis-server's PUBLISH
// is the anchor beside it.

#include <cinttypes>
#include <cstdio>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <string_view>

#include "bench/scenarios/scenarios.hpp"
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
constexpr std::uint64_t chat_window_messages = 64;
constexpr std::uint64_t chat_batch_messages = 16;
constexpr const char* redis_channel = "room";
/// How long the relays still on their way after the measured interval may take.
constexpr std::chrono::milliseconds drain_limit{30000};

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

/// A receiver's check of one relay: numbers come one after another.
void note_chat_number(std::uint64_t& expected, std::optional<std::uint64_t> number, ThreadCounters& counters) {
  if (!number) return;
  if (*number != expected) ++counters.out_of_order;
  expected = *number + 1;
  ++counters.delivered;
}

/// The sender's side on its thread: a window of unacknowledged messages,
/// topped up one batch at a time whenever its own copy of a message comes back.
struct ChatSender {
  std::function<void(const std::string&, bool last_of_batch)> send;
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> acknowledged{0};
  std::atomic<bool> sending{false};
  ChatTexts texts;

  void top_up() {
    while (sending && sent - acknowledged <= chat_window_messages - chat_batch_messages) {
      for (std::uint64_t i = 0; i < chat_batch_messages; ++i) {
        send(texts.text(sent.load()), i + 1 == chat_batch_messages);
        ++sent;
      }
    }
  }
  void acknowledge() {
    ++acknowledged;
    top_up();
  }
};

/// What a fan-out run measured over its interval.
struct FanoutFigures {
  double deliveries_per_second = 0;
  /// Nothing when the server's CPU is not known.
  std::optional<double> server_ns_per_delivery;
  CpuSpan span;
};

/// Warm-up, measured interval, then the drain: every receiver must get every
/// message, in order.
FanoutFigures measure_fanout(Generator& generator, std::optional<pid_t> server, ChatSender& sender,
                             std::size_t sender_thread, Counters& counters, std::size_t receivers, const char* what) {
  const bool quick = generator.quick();
  WorkerPool& pool = generator.pool();
  const auto mark = [&] { return mark_cpu(server, pool); };
  pool.post(sender_thread, [&sender] {
    sender.sending = true;
    sender.top_up();
  });
  sleep_for_seconds(quick ? 0.5 : 2.0);
  const CpuMark from = mark();
  const std::uint64_t delivered_from = counters.sum(&ThreadCounters::delivered);
  sleep_for_seconds(quick ? 1.5 : 10.0);
  const std::uint64_t delivered_to = counters.sum(&ThreadCounters::delivered);
  const CpuMark to = mark();
  pool.post(sender_thread, [&sender] { sender.sending = false; });
  pool.run_on_each([](std::size_t) {});
  const std::uint64_t expected = sender.sent * receivers;
  const bool drained = wait_for([&] { return counters.sum(&ThreadCounters::delivered) >= expected; }, drain_limit);
  const std::uint64_t delivered = counters.sum(&ThreadCounters::delivered);
  if (!drained || delivered != expected) {
    throw std::runtime_error(format("%s: %" PRIu64 " relays of %" PRIu64 " arrived", what, delivered, expected));
  }
  if (counters.sum(&ThreadCounters::out_of_order) > 0) {
    throw std::runtime_error(
        format("%s: %" PRIu64 " relays out of order", what, counters.sum(&ThreadCounters::out_of_order)));
  }
  if (counters.sum(&ThreadCounters::ended) > 0) {
    throw std::runtime_error(std::string(what) + ": a connection ended: " + counters.describe_ends(pool));
  }
  const CpuSpan span(from, to);
  const double deliveries = static_cast<double>(delivered_to - delivered_from);
  if (deliveries <= 0) throw std::runtime_error(std::string(what) + ": nothing was delivered");
  FanoutFigures figures{deliveries / span.wall_seconds, std::nullopt, span};
  if (span.server_seconds) figures.server_ns_per_delivery = *span.server_seconds * 1e9 / deliveries;
  return figures;
}

FanoutFigures ombrelin_fanout(Generator& generator, std::size_t receivers) {
  WorkerPool& pool = generator.pool();
  const auto server = generator.server(static_cast<int>(receivers + 100));
  Counters counters(pool.size());
  ChatSender sender;
  std::shared_ptr<GameConnection> sending_connection;
  sender.send = [&sending_connection](const std::string& text, bool last) {
    sending_connection->send(header::Message, text, last);
  };
  // After everything its connections' callbacks touch, so that it closes them first.
  Room room(pool);
  // Receivers on every thread but the first, which the sender has to itself;
  // each keeps the next number it expects in `tag`.
  const std::size_t first_receiver_thread = pool.size() > 1 ? 1 : 0;
  fill_room(generator, room, server->endpoint(), receivers, Goal::joined, filling_concurrency, first_receiver_thread,
            counters, [](ThreadCounters& mine, GameConnection& connection, std::uint8_t got, const std::string& body) {
              if (got != header::MessageRelay) return;
              const auto relay = ombrelin::client::parse_message_relay(body);
              if (relay) note_chat_number(connection.tag, ChatTexts::number(relay->message), mine);
            });

  {
    ThreadCounters* mine = &counters.at(0);
    GameConnection::Callbacks callbacks;
    callbacks.ready = [mine](GameConnection&) { ++mine->ready; };
    callbacks.command = [&sender](GameConnection&, std::uint8_t got, const std::string&) {
      if (got == header::MessageRelay) sender.acknowledge();
    };
    callbacks.ended = [mine](GameConnection&, const std::string& what) {
      mine->last_end = "sender: " + what;
      ++mine->ended;
    };
    sending_connection = std::make_shared<GameConnection>(pool.context(0), generator.key(0), Goal::joined, "sender",
                                                          generator.udp_sink_port(), std::move(callbacks));
    room.add(sending_connection, 0);
    const std::uint64_t ready_before = counters.sum(&ThreadCounters::ready);
    auto connection = sending_connection;
    const auto endpoint = server->endpoint();
    pool.post(0, [connection, endpoint] { connection->start(endpoint); });
    if (!wait_for([&] {
          return counters.sum(&ThreadCounters::ready) > ready_before || counters.sum(&ThreadCounters::ended) > 0;
        }) ||
        counters.sum(&ThreadCounters::ended) > 0) {
      throw std::runtime_error("the chat sender could not join: " + counters.describe_ends(pool));
    }
  }
  const FanoutFigures figures = measure_fanout(generator, server->pid(), sender, 0, counters, receivers, "ombrelin");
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

FanoutFigures redis_fanout(Generator& generator, std::size_t receivers) {
  WorkerPool& pool = generator.pool();
  RedisServer server(generator.options().redis_binary);
  Counters counters(pool.size());
  ChatSender sender;
  std::string batch;
  RedisConnections connections(pool);
  const std::size_t first_receiver_thread = pool.size() > 1 ? 1 : 0;
  const std::size_t span = pool.size() - first_receiver_thread;
  for (std::size_t i = 0; i < receivers; ++i) {
    const std::size_t thread = first_receiver_thread + i % span;
    ThreadCounters* mine = &counters.at(thread);
    RedisConnection::Callbacks callbacks;
    callbacks.ready = [mine](RedisConnection&) { ++mine->ready; };
    callbacks.message = [mine](RedisConnection& connection, std::string_view payload) {
      note_chat_number(connection.tag, ChatTexts::number(payload), *mine);
    };
    callbacks.ended = [mine](RedisConnection&, const std::string& what) {
      mine->last_end = what;
      ++mine->ended;
    };
    connections.add(std::make_shared<RedisConnection>(pool.context(thread), redis_channel, std::move(callbacks)),
                    thread);
  }
  // The publisher can't subscribe on its own connection, so a subscriber on
  // its thread stands for its ears: a message is acknowledged when it hears it.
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
  echo_callbacks.message = [&sender](RedisConnection&, std::string_view) { sender.acknowledge(); };
  echo_callbacks.ended = publisher_callbacks.ended;
  sender.send = [&batch, publisher](const std::string& text, bool last) {
    batch += resp_command({"PUBLISH", redis_channel, text});
    if (last) {
      publisher->send_raw(batch);
      batch.clear();
    }
  };
  connections.add(std::make_shared<RedisConnection>(pool.context(0), redis_channel, std::move(echo_callbacks)), 0);
  connections.add(publisher, 0);
  connections.start_all(server.endpoint());
  if (!wait_for([&] {
        return counters.sum(&ThreadCounters::ready) >= connections.size() || counters.sum(&ThreadCounters::ended) > 0;
      }) ||
      counters.sum(&ThreadCounters::ended) > 0) {
    throw std::runtime_error("redis subscribers could not subscribe: " + counters.describe_ends(pool));
  }
  const FanoutFigures figures = measure_fanout(generator, server.pid(), sender, 0, counters, receivers, "redis");
  connections.close_all();
  return figures;
}

}  // namespace

void run_chat(Generator& generator, std::vector<Row>& rows) {
  std::vector<std::size_t> settings =
      generator.quick() ? std::vector<std::size_t>{100} : std::vector<std::size_t>{100, 500};
  if (!generator.options().chat_receivers.empty()) settings = generator.options().chat_receivers;
  for (const std::size_t receivers : settings) {
    const FanoutFigures ours = ombrelin_fanout(generator, receivers);
    Row row;
    row.scenario = "chat fan-out";
    row.setting = format("N = %zu encrypted receivers, %zu-byte messages", receivers, chat_message_bytes);
    row.figure = ours.server_ns_per_delivery ? format("**%.0f ns** server CPU per delivered relay; %.0f relays/s",
                                                      *ours.server_ns_per_delivery, ours.deliveries_per_second)
                                             : format("%.0f relays/s", ours.deliveries_per_second);
    row.server_cpu = ours.span.server_text();
    row.generator_cpu = ours.span.generator_text();
    if (!generator.options().redis_binary.empty()) {
      const FanoutFigures redis = redis_fanout(generator, receivers);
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
    } else {
      row.reference = "redis-server not installed: no anchor";
    }
    rows.push_back(row);
  }
}

}  // namespace bench
