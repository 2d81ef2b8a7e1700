// ungated-frames: a connection that never logs in streams one kind of frame
// as fast as the server reads it (empty frames, frames whose LZ4 block does
// not decode, encrypted frames it has no key for, a plain command) at the
// default receive limits; how many bytes it got in before the server reset
// it, how long that took, and a joined player's round trip meanwhile.

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "bench/scenarios/scenarios.hpp"
#include "bench/suite/blocking_players.hpp"
#include "bench/suite/cpu_span.hpp"
#include "bench/suite/latency_histogram.hpp"
#include "bench/suite/stamps.hpp"
#include "bench/suite/ungated_frame_kinds.hpp"
#include "protocol/protocol.hpp"

namespace bench {

namespace {

using namespace std::chrono_literals;
namespace ip = boost::asio::ip;
namespace header = ombrelin::protocol::header;

constexpr int default_seconds = 10;
constexpr int quick_seconds = 1;
/// --quick: limits that a player's unpaced handshake stays within, so that it
/// joins at once, and that a stream at full speed still passes in its first
/// milliseconds.
constexpr int quick_receive_limit_1 = 2000;
constexpr int quick_receive_limit_2 = 4000;
constexpr std::size_t chunk_bytes = 64 * 1024;
/// The player's round trips: few enough to stay within the default limits.
constexpr auto round_trip_interval = 500ms;
constexpr auto round_trip_limit = 5000ms;
/// Round trips measured with no stream, for the row's comparison.
constexpr int default_quiet_seconds = 5;
constexpr int quick_quiet_seconds = 1;
constexpr auto admission_limit = 5000ms;

/// What one stream achieved before the server reset it or the time ran out.
struct StreamResult {
  unsigned long long bytes = 0;
  double seconds = 0;
  bool reset = false;
};

/// Connects, waits for Admitted and streams `chunk` until a write fails or `limit` passes.
StreamResult stream(const ip::tcp::endpoint& server, const std::string& chunk, std::chrono::seconds limit) {
  boost::asio::io_context context;
  ip::tcp::socket socket(context);
  socket.connect(server);
  char first = 0;
  boost::system::error_code error;
  timeval wait{static_cast<time_t>(admission_limit.count() / 1000), 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  if (::recv(socket.native_handle(), &first, 1, 0) != 1 || static_cast<std::uint8_t>(first) != header::Admitted) {
    throw std::runtime_error("the streaming connection was not admitted");
  }
  StreamResult result;
  const auto start = SteadyClock::now();
  const auto end = start + limit;
  while (SteadyClock::now() < end) {
    const std::size_t written = boost::asio::write(socket, boost::asio::buffer(chunk), error);
    result.bytes += written;
    if (error) {
      result.reset = true;
      break;
    }
  }
  result.seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  socket.close(error);
  return result;
}

/// A joined player's round trips every round_trip_interval while `running`.
class RoundTripper {
public:
  explicit RoundTripper(ombrelin::client::Client& player) : player_(player) {}

  /// Measures until stop(); the histogram of this span.
  void start() {
    running_ = true;
    thread_ = std::thread([this] {
      auto next = SteadyClock::now();
      while (running_) {
        std::this_thread::sleep_until(next);
        next += round_trip_interval;
        const auto sent = SteadyClock::now();
        if (!player_.round_trip(round_trip_limit)) {
          ++lost_;
          if (player_.peer_closed()) return;
          continue;
        }
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now() - sent).count();
        std::lock_guard<std::mutex> lock(mutex_);
        latencies_.record(us);
      }
    });
  }
  LatencyHistogram stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    LatencyHistogram taken = latencies_;
    latencies_ = LatencyHistogram();
    return taken;
  }
  int lost() const { return lost_; }

private:
  ombrelin::client::Client& player_;
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<int> lost_{0};
  std::mutex mutex_;
  LatencyHistogram latencies_;
};

double ms(std::int64_t us) { return static_cast<double>(us) / 1000.0; }

}  // namespace

void run_ungated_frames(Generator& generator, std::vector<Row>& rows) {
  const bool quick = generator.quick();
  const std::chrono::seconds limit(generator.options().seconds.value_or(quick ? quick_seconds : default_seconds));
  const std::string limits_member =
      quick ? format("\"receive_limit_1\": %d,\n  \"receive_limit_2\": %d", quick_receive_limit_1,
                     quick_receive_limit_2)
            : std::string();
  const auto server = generator.configured_server(20, ReceiveLimits::defaults, limits_member);
  const std::string limits_text = quick ? format("receive limits %d / %d bytes/s (--quick)", quick_receive_limit_1,
                                                 quick_receive_limit_2)
                                        : std::string("default receive limits");
  auto player = joined_player(generator.key(0), server->host(), server->port(), "player",
                              quick ? 0.0 : default_receive_limit_bytes_per_second);
  RoundTripper round_trips(*player);
  round_trips.start();
  std::this_thread::sleep_for(std::chrono::seconds(quick ? quick_quiet_seconds : default_quiet_seconds));
  const LatencyHistogram quiet = round_trips.stop();
  for (const auto& kind : ungated_frame_kinds()) {
    const std::string chunk = ungated_chunk(kind, chunk_bytes);
    round_trips.start();
    const CpuMark from = mark_cpu(server->pid(), generator.pool());
    const auto window_start = SteadyClock::now();
    const StreamResult result = stream(server->endpoint(), chunk, limit);
    // The player and the server's CPU are measured over the whole window,
    // also after a stream that was reset at once: that is what it cost.
    std::this_thread::sleep_until(window_start + limit);
    const CpuSpan span(from, mark_cpu(server->pid(), generator.pool()));
    const LatencyHistogram during = round_trips.stop();
    if (!server->running()) throw std::runtime_error("the server ended under the stream");
    Row row;
    row.scenario = "ungated-frames";
    row.setting = format("a connection that never logs in streams %s as fast as it can, at most %d s, %s; the "
                         "player and the server's CPU over those %d s",
                         kind.name.c_str(), static_cast<int>(limit.count()), limits_text.c_str(),
                         static_cast<int>(limit.count()));
    row.figure = result.reset ? format("reset after **%.1f MB** and **%.0f ms**",
                                       static_cast<double>(result.bytes) / 1e6, result.seconds * 1000.0)
                              : format("**never reset**: %.1f MB in %.2f s (%.0f MB/s)",
                                       static_cast<double>(result.bytes) / 1e6, result.seconds,
                                       static_cast<double>(result.bytes) / 1e6 / std::max(result.seconds, 1e-3));
    row.reference = format(
        "a joined player's round trip p50 %.2f ms, **p99 %.2f ms** over %llu (with no stream: p50 %.2f "
        "ms, p99 %.2f ms); round trips lost %d",
        ms(during.percentile_us(0.5)), ms(during.percentile_us(0.99)),
        static_cast<unsigned long long>(during.count()), ms(quiet.percentile_us(0.5)),
        ms(quiet.percentile_us(0.99)), round_trips.lost());
    row.server_cpu = span.server_text();
    row.generator_cpu = span.generator_text();
    rows.push_back(row);
  }
}

}  // namespace bench
