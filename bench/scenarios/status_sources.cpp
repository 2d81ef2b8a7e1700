// status-sources: many senders, each bound to its own loopback address
// 127.A.B.C (Linux takes any 127/8 source on loopback), spread over a few or
// over many /24 prefixes, flood the server with status queries while a
// browser from an address of its own asks about once a second; the share of
// the browser's queries answered.

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "bench/scenarios/scenarios.hpp"
#include "bench/suite/cpu_span.hpp"
#include "bench/suite/stamps.hpp"
#include "protocol/protocol.hpp"

namespace bench {

namespace {

using namespace std::chrono_literals;
namespace ip = boost::asio::ip;

/// One row: this many senders over this many /24 prefixes.
struct Spread {
  int sources;
  int prefixes;
};

/// The senders' second octet starts here, so that no sender shares the
/// browser's or the server's prefix.
constexpr int first_sender_octet = 10;
/// Hosts per prefix: .1 to .250.
constexpr int max_hosts_per_prefix = 250;
constexpr double queries_per_source_per_second = 20;
constexpr int default_seconds = 30;
constexpr int quick_seconds = 3;
/// The flood thread's bounds: a wake sends at most this many queries, and
/// sleeps at most this long, and never owes more than max_lag.
constexpr int max_queries_per_wake = 1000;
constexpr auto max_sleep = 1ms;
constexpr auto max_lag = 100ms;
/// The browser asks at gaps drawn from [0.5 s, 1.5 s): once a second on
/// average, at no fixed phase, and never sooner than a quiet source would.
constexpr double shortest_poll_gap_seconds = 0.5;
constexpr double longest_poll_gap_seconds = 1.5;
/// The flood's head start, so that every bucket is spent before the first poll.
constexpr auto before_polls = 1s;
/// How long the browser waits for one answer.
constexpr timeval answer_limit{0, 500000};
const char* const browser_address = "127.0.0.2";

/// The address of sender `index`: prefixes taken in turn, so every prefix has
/// index / prefixes + 1 as its host.
ip::address_v4 sender_address(int index, int prefixes) {
  const int prefix = index % prefixes;
  const int host = index / prefixes + 1;
  const int second = first_sender_octet + prefix / 256;
  const int third = prefix % 256;
  return ip::address_v4((127u << 24) | (static_cast<unsigned>(second) << 16) | (static_cast<unsigned>(third) << 8) |
                        static_cast<unsigned>(host));
}

/// Each pair a row of the full run; --quick takes the first and the last.
const std::vector<Spread>& spreads() {
  static const std::vector<Spread> all = {{100, 4}, {1000, 4}, {1000, 250}, {4000, 1000}};
  return all;
}

void run_spread(Generator& generator, std::vector<Row>& rows, const Spread& spread, int seconds) {
  if (spread.sources > spread.prefixes * max_hosts_per_prefix) throw std::runtime_error("too few prefixes");
  const auto server = generator.server(20);
  const ip::udp::endpoint to(server->endpoint().address(), server->port());
  boost::asio::io_context io;
  std::vector<std::unique_ptr<ip::udp::socket>> senders;
  for (int i = 0; i < spread.sources; ++i) {
    auto socket = std::make_unique<ip::udp::socket>(io, ip::udp::v4());
    boost::system::error_code error;
    socket->bind(ip::udp::endpoint(sender_address(i, spread.prefixes), 0), error);
    if (error) throw std::runtime_error("bind " + sender_address(i, spread.prefixes).to_string() + ": " + error.message());
    senders.push_back(std::move(socket));
  }
  ip::udp::socket browser(io, ip::udp::endpoint(ip::make_address_v4(browser_address), 0));
  ::setsockopt(browser.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &answer_limit, sizeof answer_limit);
  const char query = static_cast<char>(ombrelin::protocol::header::StatusQuery);
  std::atomic<bool> flooding{true};
  std::atomic<long long> sent{0};
  // One thread keeps every sender at its rate, the senders taken in turn.
  // The queries leave at random gaps (exponential, as independent sources'
  // would), not on a fixed tick: a tick of the server's millisecond clock
  // would lock the flood to the refill of its buckets and make the browser's
  // share a matter of phase.
  std::thread flood([&] {
    std::mt19937_64 random(spread.sources * 7919u + static_cast<unsigned>(spread.prefixes));
    std::exponential_distribution<double> gap_seconds(queries_per_source_per_second * spread.sources);
    std::size_t next = 0;
    auto due = SteadyClock::now();
    while (flooding) {
      const auto now = SteadyClock::now();
      for (int i = 0; due <= now && i < max_queries_per_wake; ++i) {
        boost::system::error_code ignored;
        senders[next]->send_to(boost::asio::buffer(&query, 1), to, 0, ignored);
        next = (next + 1) % senders.size();
        ++sent;
        due += std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(gap_seconds(random)));
      }
      // A sender that fell behind starts afresh rather than sending a burst.
      if (due + max_lag < now) due = now;
      std::this_thread::sleep_until(std::min(due, now + max_sleep));
    }
  });
  std::this_thread::sleep_for(before_polls);
  const CpuMark from = mark_cpu(server->pid(), generator.pool());
  const long long sent_before = sent.load();
  int polls = 0;
  int answered = 0;
  std::mt19937 poll_random(static_cast<unsigned>(spread.sources));
  std::uniform_real_distribution<double> poll_gap(shortest_poll_gap_seconds, longest_poll_gap_seconds);
  const auto start = SteadyClock::now();
  auto next_poll = start;
  for (int i = 0; i < seconds; ++i) {
    std::this_thread::sleep_until(next_poll);
    next_poll += std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(poll_gap(poll_random)));
    char buffer[2048];
    // An answer that came after its wait does not count for the next query.
    while (::recv(browser.native_handle(), buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
    boost::system::error_code ignored;
    browser.send_to(boost::asio::buffer(&query, 1), to, 0, ignored);
    ++polls;
    if (::recv(browser.native_handle(), buffer, sizeof buffer, 0) > 0) ++answered;
  }
  const double elapsed = std::chrono::duration<double>(SteadyClock::now() - start).count();
  const CpuSpan span(from, mark_cpu(server->pid(), generator.pool()));
  flooding = false;
  flood.join();
  if (!server->running()) throw std::runtime_error("the server ended under the flood");
  Row row;
  row.scenario = "status-sources";
  row.setting = format(
      "%d sources over %d /24 prefixes each send %.0f status queries a second at random gaps; a browser from %s "
      "asks %d times, at gaps of 0.5 to 1.5 s",
      spread.sources, spread.prefixes, queries_per_source_per_second, browser_address, seconds);
  row.figure = format("browser answered **%d / %d** (%.0f %%)", answered, polls,
                      polls ? 100.0 * answered / polls : 0.0);
  row.reference = format("flood %.0f queries/s sent", static_cast<double>(sent.load() - sent_before) / elapsed);
  row.server_cpu = span.server_text();
  row.generator_cpu = span.generator_text();
  rows.push_back(row);
}

}  // namespace

void run_status_sources(Generator& generator, std::vector<Row>& rows) {
  const bool quick = generator.quick();
  const int seconds = static_cast<int>(generator.options().seconds.value_or(quick ? quick_seconds : default_seconds));
  const auto& all = spreads();
  const std::vector<Spread> chosen = quick ? std::vector<Spread>{all.front(), all.back()} : all;
  for (const auto& spread : chosen) run_spread(generator, rows, spread, seconds);
}

}  // namespace bench
