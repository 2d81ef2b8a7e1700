// reconnect-holders: connections from one address hold every place of a
// small room: each stays silent until just before the login grace would
// end it, resets and reopens at once (5 ms after a Refused). A probe from
// another address tries once a second: how many probes are admitted, and
// how fast the refusals grow the log.

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "bench/scenarios/scenarios.hpp"
#include "bench/suite/cpu_span.hpp"
#include "bench/suite/stamps.hpp"
#include "bench/suite/worker_pool.hpp"
#include "protocol/protocol.hpp"

namespace bench {

namespace {

using namespace std::chrono_literals;
namespace ip = boost::asio::ip;
namespace header = ombrelin::protocol::header;

constexpr int room_capacity = 20;
constexpr int holder_count = 40;
constexpr int default_seconds = 60;
constexpr int quick_seconds = 4;
/// The server resets a connection that has not registered after 60 s; a
/// holder resets itself just before. --quick holds much shorter, so that the
/// few seconds still see places change hands.
constexpr auto default_hold = 55s;
constexpr auto quick_hold = 1500ms;
constexpr auto retry_after_refused = 5ms;
/// The holders take the room before the first probe and the log is read.
constexpr auto before_probes = 1s;
constexpr auto probe_interval = 1s;
/// How long a probe waits for Admitted or Refused.
constexpr timeval probe_answer_limit{0, 800000};
const char* const holder_address = "127.0.0.1";
const char* const probe_address = "127.0.0.2";

/// One connection that takes a place and keeps it as long as the login grace
/// lets it, then takes it again at once; runs on one worker's context.
class Holder : public std::enable_shared_from_this<Holder> {
public:
  struct Tally {
    std::atomic<long long> admitted{0};
    std::atomic<long long> refused{0};
  };

  Holder(boost::asio::io_context& context, ip::tcp::endpoint server, SteadyClock::duration hold, Tally& tally)
      : context_(context), server_(std::move(server)), hold_(hold), tally_(tally), socket_(context), timer_(context) {}

  void start() { open(); }
  void stop() {
    stopped_ = true;
    timer_.cancel();
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

private:
  void open() {
    if (stopped_) return;
    boost::system::error_code ignored;
    timer_.cancel();
    socket_.close(ignored);
    // A loopback connect comes from 127.0.0.1 (holder_address), the port
    // chosen by the connect itself.
    socket_ = ip::tcp::socket(context_);
    admitted_ = false;
    // Completions and timers of a socket closed since come late and must not
    // touch its successor.
    const std::uint64_t generation = ++generation_;
    auto self = shared_from_this();
    socket_.async_connect(server_, [this, self, generation](const boost::system::error_code& error) {
      if (stopped_ || generation != generation_) return;
      if (error) {
        retry();
        return;
      }
      do_read(generation);
    });
  }

  void do_read(std::uint64_t generation) {
    auto self = shared_from_this();
    socket_.async_read_some(boost::asio::buffer(buffer_),
                            [this, self, generation](const boost::system::error_code& error, std::size_t size) {
                              if (stopped_ || generation != generation_) return;
                              if (error) {
                                // Given way, or closed after its Refused: take a place again.
                                if (admitted_) {
                                  open();
                                } else {
                                  retry();
                                }
                                return;
                              }
                              if (!admitted_ && size > 0) {
                                on_first_frame(static_cast<std::uint8_t>(buffer_[0]));
                                if (generation != generation_) return;
                              }
                              do_read(generation);
                            });
  }

  void on_first_frame(std::uint8_t first) {
    if (first == header::Refused) {
      ++tally_.refused;
      retry();
      return;
    }
    if (first != header::Admitted) return;
    admitted_ = true;
    ++tally_.admitted;
    auto self = shared_from_this();
    const std::uint64_t generation = generation_;
    timer_.expires_after(hold_);
    timer_.async_wait([this, self, generation](const boost::system::error_code& error) {
      if (error || stopped_ || generation != generation_) return;
      reset_and_reopen();
    });
  }

  void reset_and_reopen() {
    // A reset rather than an orderly close, so the place is free at once.
    boost::system::error_code ignored;
    socket_.set_option(boost::asio::socket_base::linger(true, 0), ignored);
    open();
  }

  void retry() {
    ++generation_;
    timer_.cancel();
    boost::system::error_code ignored;
    socket_.close(ignored);
    admitted_ = false;
    auto self = shared_from_this();
    timer_.expires_after(retry_after_refused);
    timer_.async_wait([this, self](const boost::system::error_code& error) {
      if (error || stopped_) return;
      open();
    });
  }

  boost::asio::io_context& context_;
  ip::tcp::endpoint server_;
  SteadyClock::duration hold_;
  Tally& tally_;
  ip::tcp::socket socket_;
  boost::asio::steady_timer timer_;
  std::array<char, 512> buffer_{};
  bool admitted_ = false;
  bool stopped_ = false;
  std::uint64_t generation_ = 0;
};

/// One probe from `probe_address`: true when its first frame is Admitted.
bool probe_admitted(const ip::tcp::endpoint& server) {
  boost::asio::io_context context;
  ip::tcp::socket socket(context);
  boost::system::error_code error;
  socket.open(ip::tcp::v4(), error);
  if (!error) socket.bind(ip::tcp::endpoint(ip::make_address_v4(probe_address), 0), error);
  if (!error) socket.connect(server, error);
  if (error) return false;
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &probe_answer_limit, sizeof probe_answer_limit);
  char first = 0;
  const auto n = ::recv(socket.native_handle(), &first, 1, 0);
  socket.close(error);
  return n == 1 && static_cast<std::uint8_t>(first) == header::Admitted;
}

long count_lines(const std::string& text, std::size_t from) {
  return static_cast<long>(std::count(text.begin() + static_cast<std::ptrdiff_t>(std::min(from, text.size())),
                                      text.end(), '\n'));
}

}  // namespace

void run_reconnect_holders(Generator& generator, std::vector<Row>& rows) {
  const int seconds =
      static_cast<int>(generator.options().seconds.value_or(generator.quick() ? quick_seconds : default_seconds));
  const SteadyClock::duration hold = generator.quick() ? SteadyClock::duration(quick_hold) : default_hold;
  const auto server = generator.configured_server(room_capacity, ReceiveLimits::defaults, "");
  WorkerPool& pool = generator.pool();
  Holder::Tally tally;
  std::vector<std::shared_ptr<Holder>> holders;
  for (int i = 0; i < holder_count; ++i) {
    const std::size_t thread = static_cast<std::size_t>(i) % pool.size();
    holders.push_back(std::make_shared<Holder>(pool.context(thread), server->endpoint(), hold, tally));
    pool.post(thread, [holder = holders.back()] { holder->start(); });
  }
  std::this_thread::sleep_for(before_probes);
  const std::string log_before = server->log_text();
  const CpuMark from = mark_cpu(server->pid(), pool);
  const long long admitted_before = tally.admitted.load();
  const long long refused_before = tally.refused.load();
  int probes = 0;
  int probes_admitted = 0;
  const auto start = SteadyClock::now();
  for (int i = 0; i < seconds; ++i) {
    std::this_thread::sleep_until(start + i * probe_interval);
    ++probes;
    if (probe_admitted(server->endpoint())) ++probes_admitted;
  }
  std::this_thread::sleep_until(start + seconds * probe_interval);
  const double elapsed = std::chrono::duration<double>(SteadyClock::now() - start).count();
  const CpuSpan span(from, mark_cpu(server->pid(), pool));
  const std::string log_after = server->log_text();
  pool.run_on_each([&](std::size_t thread) {
    for (std::size_t i = thread; i < holders.size(); i += pool.size()) holders[i]->stop();
  });
  if (!server->running()) throw std::runtime_error("the server ended under the holders");
  const double log_bytes = static_cast<double>(log_after.size()) - static_cast<double>(log_before.size());
  Row row;
  row.scenario = "reconnect-holders";
  row.setting = format(
      "%d connections from %s to a room of %d, each silent for %.1f s, then reset and reopened at once (again "
      "%d ms after a Refused); a probe from %s once a second for %d s",
      holder_count, holder_address, room_capacity, std::chrono::duration<double>(hold).count(),
      static_cast<int>(retry_after_refused.count()), probe_address, seconds);
  row.figure = format("probes admitted **%d / %d**", probes_admitted, probes);
  row.reference = format("log **%.0f bytes/s** (%.0f lines/s); the holders were admitted %lld times, refused %lld",
                         log_bytes / elapsed, static_cast<double>(count_lines(log_after, log_before.size())) / elapsed,
                         tally.admitted.load() - admitted_before, tally.refused.load() - refused_before);
  row.server_cpu = span.server_text();
  row.generator_cpu = span.generator_text();
  rows.push_back(row);
}

}  // namespace bench
