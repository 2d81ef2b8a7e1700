// status-sources: many senders, each bound to its own loopback address
// 127.A.B.C (Linux takes any 127/8 source on loopback), spread over a few or
// over many /24 prefixes, flood the server with status queries while a
// browser from an address of its own asks once a second; the share of the
// browser's queries answered.

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <memory>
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
constexpr auto send_tick = 1ms;
constexpr auto poll_interval = 1s;
/// How long the browser waits for one answer.
constexpr timeval answer_limit{0, 900000};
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
  // One thread keeps every sender at its rate: each tick sends what is due,
  // the senders taken in turn.
  std::thread flood([&] {
    const double per_tick = queries_per_source_per_second * spread.sources *
                            std::chrono::duration<double>(send_tick).count();
    double owed = 0;
    std::size_t next = 0;
    auto tick = SteadyClock::now();
    while (flooding) {
      owed += per_tick;
      for (; owed >= 1; owed -= 1) {
        boost::system::error_code ignored;
        senders[next]->send_to(boost::asio::buffer(&query, 1), to, 0, ignored);
        next = (next + 1) % senders.size();
        ++sent;
      }
      tick += send_tick;
      std::this_thread::sleep_until(tick);
      // A sender that fell behind starts afresh rather than sending a burst.
      if (SteadyClock::now() > tick + 100 * send_tick) tick = SteadyClock::now();
    }
  });
  // The flood fills every bucket before the browser's first query.
  std::this_thread::sleep_for(poll_interval);
  const CpuMark from = mark_cpu(server->pid(), generator.pool());
  const long long sent_before = sent.load();
  int polls = 0;
  int answered = 0;
  const auto start = SteadyClock::now();
  for (int i = 0; i < seconds; ++i) {
    std::this_thread::sleep_until(start + i * poll_interval);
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
      "%d sources over %d /24 prefixes each send %.0f status queries a second; a browser from %s asks once a "
      "second for %d s",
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
