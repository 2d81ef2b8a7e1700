// metrics-holders: connections that hold the metrics listener's slots (16
// trickling a head one byte a second; thousands that send nothing) while a
// real scraper scrapes, and idle connections that hold the admin console
// while an operator tries to get in: the scrapes answered, and how long the
// operator waits.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "bench/scenarios/scenarios.hpp"
#include "bench/suite/cpu_span.hpp"
#include "bench/suite/monitoring_clients.hpp"
#include "bench/suite/process_probe.hpp"
#include "bench/suite/stamps.hpp"
#include "bench/suite/worker_pool.hpp"
#include "tests/support/net.hpp"

namespace bench {

namespace {

using namespace std::chrono_literals;
namespace ip = boost::asio::ip;

/// The listener's slots, which the tricklers fill.
constexpr std::size_t trickling_connections = 16;
constexpr std::size_t default_idle_connections = 5000;
constexpr std::size_t quick_idle_connections = 500;
/// A trickler's pace.
constexpr auto trickle_interval = 1s;
/// How soon a holder comes back after the server closed it.
constexpr auto reconnect_delay = 1s;
/// The scraper: one scrape every half second, each given a second.
constexpr auto scrape_interval = 500ms;
constexpr auto scrape_timeout = 1000ms;
constexpr int trickle_scrapes = 30;
constexpr int idle_scrapes = 12;
constexpr int quick_scrapes = 6;
/// The console's places, which the idle connections fill.
constexpr std::size_t console_holders = 8;
/// How long the operator keeps trying, and how long the idle console
/// connections are watched (past the console's idle time limit).
constexpr auto console_watch = 70s;
constexpr auto quick_console_watch = 3s;
constexpr auto operator_retry = 500ms;

/// A connection to the metrics that holds a slot as long as the server lets
/// it: it sends the head of a request one byte a second (or nothing), and
/// connects again a second after the server closed it.
class Holder : public std::enable_shared_from_this<Holder> {
public:
  Holder(boost::asio::io_context& io, ip::tcp::endpoint to, bool trickles, std::atomic<long>& closed)
      : io_(io), to_(to), trickles_(trickles), closed_(closed), socket_(io), timer_(io) {}

  void start() {
    socket_ = ip::tcp::socket(io_);
    auto self(shared_from_this());
    socket_.async_connect(to_, [this, self](const boost::system::error_code& error) {
      if (stopped_) return;
      if (error) {
        again();
        return;
      }
      do_read();
      if (trickles_) do_trickle();
    });
  }

  void stop() {
    stopped_ = true;
    boost::system::error_code ignored;
    timer_.cancel();
    reconnect_timer_.cancel();
    socket_.close(ignored);
  }

private:
  // A head that never ends: the request line, then one long header.
  static char head_byte(std::size_t index) {
    static const std::string start = "GET /metrics HTTP/1.1\r\nX-Slow: ";
    return index < start.size() ? start[index] : 'a';
  }

  void do_read() {
    auto self(shared_from_this());
    socket_.async_read_some(boost::asio::buffer(buffer_), [this, self](const boost::system::error_code& error, std::size_t) {
      if (stopped_) return;
      if (!error) {
        do_read();
        return;
      }
      ++closed_;
      again();
    });
  }

  void do_trickle() {
    auto self(shared_from_this());
    timer_.expires_after(trickle_interval);
    timer_.async_wait([this, self](const boost::system::error_code& error) {
      if (error || stopped_ || !socket_.is_open()) return;
      byte_ = head_byte(sent_++);
      boost::system::error_code ignored;
      socket_.send(boost::asio::buffer(&byte_, 1), 0, ignored);
      do_trickle();
    });
  }

  void again() {
    boost::system::error_code ignored;
    socket_.close(ignored);
    timer_.cancel();
    sent_ = 0;
    auto self(shared_from_this());
    reconnect_timer_.expires_after(reconnect_delay);
    reconnect_timer_.async_wait([this, self](const boost::system::error_code& error) {
      if (!error && !stopped_) start();
    });
  }

  boost::asio::io_context& io_;
  ip::tcp::endpoint to_;
  bool trickles_;
  std::atomic<long>& closed_;
  ip::tcp::socket socket_;
  boost::asio::steady_timer timer_;
  boost::asio::steady_timer reconnect_timer_{io_};
  std::array<char, 4096> buffer_{};
  std::size_t sent_ = 0;
  char byte_ = 0;
  bool stopped_ = false;
};

/// `count` holders on a thread of their own, stopped when this goes.
class Holders {
public:
  Holders(ip::tcp::endpoint to, std::size_t count, bool trickle) {
    for (std::size_t i = 0; i < count; ++i) holders_.push_back(std::make_shared<Holder>(io_, to, trickle, closed_));
    for (auto& holder : holders_) holder->start();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Holders() {
    boost::asio::post(io_, [this] {
      for (auto& holder : holders_) holder->stop();
    });
    work_.reset();
    thread_.join();
  }
  Holders(const Holders&) = delete;
  Holders& operator=(const Holders&) = delete;

  /// Times the server closed one of them.
  long closed() const { return closed_.load(); }

private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{io_.get_executor()};
  std::atomic<long> closed_{0};
  std::vector<std::shared_ptr<Holder>> holders_;
  std::thread thread_;
};

/// Scrapes `count` times, one every scrape_interval; how many were answered.
int scrapes_answered(std::uint16_t port, int count) {
  int answered = 0;
  auto next = SteadyClock::now();
  for (int i = 0; i < count; ++i) {
    answered += scrape_metrics(port, scrape_timeout) ? 1 : 0;
    next += scrape_interval;
    std::this_thread::sleep_until(std::max(next, SteadyClock::now()));
  }
  return answered;
}

// A connection to the console that says nothing; -1 when it failed.
int idle_console_connection(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool closed_by_console(int fd) {
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

}  // namespace

void run_metrics_holders(Generator& generator, std::vector<Row>& rows) {
  const bool quick = generator.quick();
  const std::size_t idle = static_cast<std::size_t>(
      generator.options().clients.value_or(static_cast<long>(quick ? quick_idle_connections : default_idle_connections)));
  // The holders' descriptors are the generator's; the server keeps at most its slots.
  raise_descriptor_limit(idle + 1024);
  test_support::TempDir console_dir;
  const std::string console_path = console_dir.path() + "/admin.sock";
  const std::uint16_t metrics_port = test_support::free_port();
  const auto server = generator.configured_server(
      20, ReceiveLimits::defaults,
      "\"metrics_address\": \"127.0.0.1:" + std::to_string(metrics_port) + "\", \"admin_socket\": \"" + console_path +
          "\"");
  const ip::tcp::endpoint metrics(ip::make_address_v4("127.0.0.1"), metrics_port);
  if (!wait_for([&] { return scrape_metrics(metrics_port, scrape_timeout); }, 10s)) {
    throw std::runtime_error("the metrics listener does not answer a scrape");
  }

  const auto holders_row = [&](const char* name, std::size_t count, bool trickle, int scrapes, const std::string& setting) {
    const CpuMark from = mark_cpu(server->pid(), generator.pool());
    long closed = 0;
    int answered = 0;
    {
      Holders holders(metrics, count, trickle);
      // Let them take the slots (and the trickle start) before the scraper comes.
      sleep_for_seconds(trickle ? 1.5 : 2.0);
      answered = scrapes_answered(metrics_port, scrapes);
      closed = holders.closed();
    }
    const CpuSpan span(from, mark_cpu(server->pid(), generator.pool()));
    Row row;
    row.scenario = "metrics-holders";
    row.setting = setting;
    row.figure = format("**%d of %d** scrapes answered within %lld ms", answered, scrapes,
                        static_cast<long long>(scrape_timeout.count()));
    row.reference = format("the server closed the %s %ld times", name, closed);
    row.server_cpu = span.server_text();
    row.generator_cpu = span.generator_text();
    rows.push_back(row);
  };
  const int scrapes_trickled = quick ? quick_scrapes : trickle_scrapes;
  holders_row("tricklers", trickling_connections, true, scrapes_trickled,
              format("%zu connections send a request's head one byte a second (back 1 s after a close); a "
                     "scrape every 0.5 s",
                     trickling_connections));
  holders_row("idle connections", idle, false, quick ? quick_scrapes : idle_scrapes,
              format("%zu connections that send nothing (back 1 s after a close); a scrape every 0.5 s", idle));

  // The console: eight connections that say nothing, then the operator.
  std::vector<int> held;
  for (std::size_t i = 0; i < console_holders; ++i) held.push_back(idle_console_connection(console_path));
  if (std::count(held.begin(), held.end(), -1) > 0) throw std::runtime_error("the admin console refused a connection");
  sleep_for_seconds(0.2);
  const auto watch = quick ? quick_console_watch : console_watch;
  const auto start = SteadyClock::now();
  std::optional<double> let_in_seconds;
  std::optional<double> all_closed_seconds;
  int attempts = 0;
  while (SteadyClock::now() - start < watch && (!let_in_seconds || !all_closed_seconds)) {
    const double now = std::chrono::duration<double>(SteadyClock::now() - start).count();
    if (!let_in_seconds) {
      ++attempts;
      if (ask_admin_console(console_path, "status", 1000ms)) let_in_seconds = now;
    }
    if (!all_closed_seconds && std::all_of(held.begin(), held.end(), closed_by_console)) all_closed_seconds = now;
    std::this_thread::sleep_for(operator_retry);
  }
  for (const int fd : held) ::close(fd);
  const double watched = std::chrono::duration<double>(watch).count();
  Row row;
  row.scenario = "metrics-holders";
  row.setting = format("%zu idle admin console connections, then an operator asks status every 0.5 s", console_holders);
  row.figure = let_in_seconds ? format("operator locked out **%.1f s** (answered at attempt %d)", *let_in_seconds, attempts)
                              : format("operator locked out **the whole %.0f s** (%d attempts)", watched, attempts);
  row.reference = all_closed_seconds ? format("the idle connections all closed after %.1f s", *all_closed_seconds)
                                     : format("idle connections still open after %.0f s", watched);
  row.server_cpu = "";
  row.generator_cpu = "";
  rows.push_back(row);
}

}  // namespace bench
