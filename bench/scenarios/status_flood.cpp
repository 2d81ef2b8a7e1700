// status-flood: one source sends one-byte status queries as fast as it can;
// how many the server answers and how many bytes it sends per byte received.

#include <sys/socket.h>

#include <atomic>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "bench/scenarios/scenarios.hpp"
#include "bench/suite/cpu_span.hpp"
#include "bench/suite/worker_pool.hpp"
#include "protocol/protocol.hpp"

namespace bench {

namespace {

using namespace std::chrono_literals;

// The flood ends at the query count or the time limit, whichever comes first. With the defaults,
// 100000 queries in 40 s, the count decides once the sender exceeds 2500 queries/s; in the quick
// form, 20000 in 2 s, only above 10000/s.
constexpr long default_queries = 100000;
constexpr long quick_queries = 20000;
constexpr int default_seconds = 40;
constexpr int quick_seconds = 2;
/// The receiver's wait for a datagram, so that it sees the end of the flood.
constexpr timeval receive_timeout{0, 200000};
/// Answers still on their way when the sending stops.
constexpr auto answer_drain = 300ms;

}  // namespace

// Sends from the calling thread while a second thread counts answers on the same socket, then
// appends one row to `rows`. Options given by the user override both the quick and the default
// limits.
void run_status_flood(Generator& generator, std::vector<Row>& rows) {
  const long queries = generator.options().queries.value_or(generator.quick() ? quick_queries : default_queries);
  const int seconds =
      static_cast<int>(generator.options().seconds.value_or(generator.quick() ? quick_seconds : default_seconds));
  const auto server = generator.server(20);
  namespace ip = boost::asio::ip;
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port, which stays the same for the whole flood, so the
  // server sees a single source.
  ip::udp::socket socket(io, ip::udp::endpoint(ip::make_address_v4("127.0.0.1"), 0));
  const ip::udp::endpoint to(server->endpoint().address(), server->port());
  std::atomic<bool> sending{true};
  std::atomic<long long> answers{0};
  std::atomic<long long> answer_bytes{0};
  const int fd = socket.native_handle();
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &receive_timeout, sizeof receive_timeout);
  // The flag is looked at only when a receive brings nothing, so answers already queued are still
  // counted after sending stops. The timeout set above is what gets an idle receiver back to that
  // check.
  std::thread receiver([&] {
    char buffer[4096];
    while (true) {
      const auto n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        ++answers;
        answer_bytes += n;
      } else if (!sending) {
        return;
      }
    }
  });
  const char query = static_cast<char>(ombrelin::protocol::header::StatusQuery);
  const CpuMark from = mark_cpu(server->pid(), generator.pool());
  const auto start = SteadyClock::now();
  const auto end = start + std::chrono::seconds(seconds);
  long long sent = 0;
  while (sent < queries && SteadyClock::now() < end) {
    boost::system::error_code ignored;
    // The error code overload keeps a failed send from throwing past the running receiver:
    // destroying a joinable std::thread terminates the program.
    socket.send_to(boost::asio::buffer(&query, 1), to, 0, ignored);
    ++sent;
  }
  // Taken before the drain, so that the pause does not lower the rates.
  const double elapsed = std::chrono::duration<double>(SteadyClock::now() - start).count();
  std::this_thread::sleep_for(answer_drain);
  // Must come before the join, since the receiver returns only once this is false.
  sending = false;
  receiver.join();
  const CpuSpan span(from, mark_cpu(server->pid(), generator.pool()));
  Row row;
  row.scenario = "status-flood";
  row.setting = format("one source sends %lld one-byte status queries as fast as it can", sent);
  row.figure =
      format("**%lld** answers (%.0f/s) to %lld queries in %.2f s (%.0f/s)", answers.load(),
             static_cast<double>(answers.load()) / elapsed, sent, elapsed, static_cast<double>(sent) / elapsed);
  // Payload bytes only, without IP or UDP headers. As each query is one byte, 250000 bytes out for
  // 100000 queries gives 2.5; the floor of 1 avoids dividing by zero when nothing was sent.
  row.reference = format("%lld bytes out; bytes out per byte in: **%.1f**", answer_bytes.load(),
                         static_cast<double>(answer_bytes.load()) / static_cast<double>(std::max<long long>(sent, 1)));
  row.server_cpu = span.server_text();
  row.generator_cpu = span.generator_text();
  rows.push_back(row);
}

}  // namespace bench
