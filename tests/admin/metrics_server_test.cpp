// The metrics' HTTP listener: its address, what it answers to which request,
// its bounds on requests and connections, who gives way when it is full, and
// the page that serves the scrapes of an interval.

#include "admin/metrics_server.hpp"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "tests/network/server_fixture.hpp"
#include "tests/support/wait.hpp"

namespace {

using network_test::ServerFixture;
using namespace std::chrono_literals;

TEST(MetricsAddress, NumericAddressesOnly) {
  struct Case {
    const char* text;
    const char* endpoint;  // nullptr: refused
  };
  const Case cases[] = {
      {"127.0.0.1:9390", "127.0.0.1:9390"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"[::1]:9390", "[::1]:9390"},
      {"localhost:9390", nullptr},
      {"::1:9390", nullptr},
      {"127.0.0.1", nullptr},
      {"127.0.0.1:", nullptr},
      {":9390", nullptr},
      {"127.0.0.1:65536", nullptr},
      {"127.0.0.1:-1", nullptr},
      {"127.0.0.1:99999999999", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (!c.endpoint) {
      EXPECT_THROW(admin::parse_metrics_address(c.text), std::invalid_argument);
      continue;
    }
    const auto endpoint = admin::parse_metrics_address(c.text);
    const auto address = endpoint.address();
    const std::string shown = (address.is_v6() ? "[" + address.to_string() + "]" : address.to_string()) + ":" +
                              std::to_string(endpoint.port());
    EXPECT_EQ(shown, c.endpoint);
  }
}

TEST(MetricsRequest, OnlyGetOfTheMetricsPathIsAnswered) {
  const std::function<std::string()> exposition = [] { return std::string("up 1\n"); };
  struct Case {
    const char* method;
    const char* target;
    unsigned status;
  };
  const Case cases[] = {
      {"GET", "/metrics", 200},          {"GET", "/metrics?name=x", 200}, {"POST", "/metrics", 405},
      {"HEAD", "/metrics", 405},        {"GET", "/", 404},                {"GET", "/metrics/", 404},
      {"GET", "/metricsx", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const auto answer = admin::answer_metrics_request(c.method, c.target, exposition);
    EXPECT_EQ(answer.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(answer.content_type, "text/plain; version=0.0.4; charset=utf-8");
      EXPECT_EQ(answer.body, "up 1\n");
    }
  }
}

// A blocking HTTP client: writes a request and reads until the server closes.
class HttpClient {
public:
  /// `receive_buffer_bytes` (when not 0) shrinks the socket's receive
  /// buffer, for a client that is to leave a long answer unread.
  explicit HttpClient(std::uint16_t port, int receive_buffer_bytes = 0) : socket_(io_) {
    socket_.open(boost::asio::ip::tcp::v4());
    if (receive_buffer_bytes > 0) {
      ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVBUF, &receive_buffer_bytes, sizeof receive_buffer_bytes);
    }
    socket_.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port});
    timeval timeout{5, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }

  void write(const std::string& text) {
    boost::system::error_code ignored;
    boost::asio::write(socket_, boost::asio::buffer(text), ignored);
  }

  /// Everything until the end of the stream (or a reset, or the timeout).
  std::string read_all() {
    std::string out;
    char buffer[4096];
    for (int reads = 0; reads < 10000; ++reads) {
      const ssize_t n = ::recv(socket_.native_handle(), buffer, sizeof buffer, 0);
      timed_out_ = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }

  /// Bytes arrived and not yet read.
  int pending_bytes() {
    int pending = 0;
    ::ioctl(socket_.native_handle(), FIONREAD, &pending);
    return pending;
  }

  /// True when the server closed the connection without a byte of answer
  /// (false when the receive timeout passes first).
  bool closed_unanswered() { return read_all().empty() && !timed_out_; }

  /// Whether the stream has ended (or was reset) by now, without waiting.
  bool ended_now() {
    char byte;
    const ssize_t n = ::recv(socket_.native_handle(), &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

private:
  bool timed_out_ = false;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
};

class MetricsServerTest : public ::testing::Test {
protected:
  // Every scrape builds its text unless a test says otherwise, so that the
  // builds can be counted; the page's clock is the test's.
  void SetUp() override { restart(times(admin::metrics_head_time_limit, 0ms)); }
  void TearDown() override {
    fixture_.on_loop([this] { metrics_.reset(); });
  }

  admin::MetricsServerTimes times(std::chrono::milliseconds head_time_limit, std::chrono::milliseconds page_interval) {
    return {head_time_limit, page_interval, [this] { return std::chrono::milliseconds(now_ms_.load()); }};
  }

  void restart(const admin::MetricsServerTimes& times) {
    fixture_.on_loop([&] {
      metrics_.reset();
      metrics_ = std::make_unique<admin::MetricsServer>(
          fixture_.server().io_context(), "127.0.0.1:0",
          [this] { return "scrapes " + std::to_string(++scrapes_) + "\n" + std::string(padding_bytes_, '#'); },
          times);
      metrics_->start();
      port_ = metrics_->endpoint().port();
    });
  }

  std::string get(const std::string& request) {
    HttpClient client(port_);
    client.write(request);
    return client.read_all();
  }

  std::size_t connection_count() {
    std::size_t count = 0;
    fixture_.on_loop([&] { count = metrics_->connection_count(); });
    return count;
  }

  // Waits until the listener holds `count` connections.
  bool holds(std::size_t count) {
    return test_support::wait_until([&] { return connection_count() == count; }, 5000ms);
  }

  ServerFixture fixture_;
  std::unique_ptr<admin::MetricsServer> metrics_;
  std::uint16_t port_ = 0;
  int scrapes_ = 0;
  std::atomic<std::int64_t> now_ms_{0};
  // Bytes of '#' after the text, for answers too long to be written at once.
  std::size_t padding_bytes_ = 0;
};

// Bytes an answer needs so that the kernel can't take it whole for a client
// that does not read: twice the largest a socket's send buffer grows to.
std::size_t unwritable_answer_bytes() {
  std::ifstream limits("/proc/sys/net/ipv4/tcp_wmem");
  std::size_t least = 0, initial = 0, most = 0;
  limits >> least >> initial >> most;
  return 2 * std::max<std::size_t>(most, 4 * 1024 * 1024);
}

const std::string scrape = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

TEST_F(MetricsServerTest, AScrapeGetsTheTextAndTheConnectionCloses) {
  const std::string answer = get("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/plain\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("Content-Length: 10\r\n"), std::string::npos) << answer;
  EXPECT_EQ(answer.substr(answer.size() - 10), "scrapes 1\n");
  EXPECT_EQ(get("GET /metrics HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 200 OK\r\n", 0), 0u);
  EXPECT_EQ(get("GET /nothing HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u);
  const std::string refused = get("DELETE /metrics HTTP/1.1\r\n\r\n");
  EXPECT_EQ(refused.rfind("HTTP/1.1 405 Method Not Allowed\r\n", 0), 0u);
  EXPECT_NE(refused.find("Allow: GET\r\n"), std::string::npos);
  EXPECT_EQ(scrapes_, 2) << "the text is built for the scrapes only";
}

TEST_F(MetricsServerTest, RequestsOutsideTheBoundsGetNoMetrics) {
  struct Case {
    const char* name;
    std::string request;
  };
  const Case cases[] = {
      {"a head past the bound",
       "GET /metrics HTTP/1.1\r\nX-Filler: " + std::string(admin::max_metrics_request_bytes, 'a') + "\r\n\r\n"},
      {"a request with a body", "POST /metrics HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"},
      {"not HTTP", "hello there\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(get(c.request).find(" 200 OK"), std::string::npos);
  }
  EXPECT_EQ(scrapes_, 0);
}

TEST_F(MetricsServerTest, ConnectionsBeyondTheBoundAreClosedUnanswered) {
  // Each slot is taken by a scrape whose answer, far longer than the socket
  // buffers, the client leaves unread: being answered, none gives way.
  fixture_.on_loop([this] {
    metrics_.reset();
    padding_bytes_ = unwritable_answer_bytes();
  });
  restart(times(admin::metrics_head_time_limit, 0ms));
  std::vector<std::unique_ptr<HttpClient>> idle;
  for (std::size_t i = 0; i < admin::max_metrics_connections; ++i) {
    idle.push_back(std::make_unique<HttpClient>(port_, 4096));
    idle.back()->write(scrape);
  }
  ASSERT_TRUE(test_support::wait_until(
      [&] {
        return std::all_of(idle.begin(), idle.end(), [](const auto& client) { return client->pending_bytes() > 0; });
      },
      5000ms));
  ASSERT_EQ(connection_count(), admin::max_metrics_connections);
  // Once the listener has taken them all, one more is closed at once.
  bool closed_unanswered = false;
  for (int attempt = 0; attempt < 100 && !closed_unanswered; ++attempt) {
    closed_unanswered = get("GET /metrics HTTP/1.1\r\n\r\n").empty();
  }
  EXPECT_TRUE(closed_unanswered);
  idle.clear();
  bool answered = false;
  for (int attempt = 0; attempt < 100 && !answered; ++attempt) {
    answered = get("GET /metrics HTTP/1.1\r\n\r\n").find(" 200 OK") != std::string::npos;
  }
  EXPECT_TRUE(answered);
}

TEST_F(MetricsServerTest, TricklingConnectionsGiveWayToAScrape) {
  // A long head limit: what lets the scrapes in here is the eviction alone.
  restart(times(60s, 0ms));
  const std::string slow_head = "GET /metrics HTTP/1.1\r\nX-Slow: ";
  std::vector<std::unique_ptr<HttpClient>> slow(admin::max_metrics_connections);
  std::size_t byte = 0;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Every trickler (again, when it was closed) sends the next byte of its head.
    for (auto& client : slow) {
      if (!client || client->ended_now()) client = std::make_unique<HttpClient>(port_);
      client->write(slow_head.substr(byte % slow_head.size(), 1));
    }
    ++byte;
    ASSERT_TRUE(holds(admin::max_metrics_connections));
    const std::string answer = get(scrape);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    // The scrape took the slot of the oldest trickler.
    EXPECT_TRUE(test_support::wait_until([&] { return slow.front()->ended_now(); }, 5000ms));
    EXPECT_FALSE(slow.back()->ended_now());
    std::rotate(slow.begin(), slow.begin() + 1, slow.end());
  }
}

TEST_F(MetricsServerTest, IdleConnectionsGiveWayOldestFirst) {
  restart(times(60s, 0ms));
  constexpr std::size_t crowd = 200;
  std::vector<std::unique_ptr<HttpClient>> idle;
  // One trickler among them: those that sent nothing go before it.
  idle.push_back(std::make_unique<HttpClient>(port_));
  idle.back()->write("G");
  ASSERT_TRUE(holds(1));
  // Its byte read before the crowd comes.
  std::this_thread::sleep_for(100ms);
  connection_count();
  for (std::size_t i = 1; i < crowd; ++i) idle.push_back(std::make_unique<HttpClient>(port_));
  const std::size_t kept = admin::max_metrics_connections;
  // The newest idle ones and the trickler hold the slots; all the older idle ones were closed.
  ASSERT_TRUE(test_support::wait_until(
      [&] {
        return std::count_if(idle.begin(), idle.end(), [](const auto& client) { return client->ended_now(); }) ==
               static_cast<std::ptrdiff_t>(crowd - kept);
      },
      5000ms));
  EXPECT_FALSE(idle.front()->ended_now()) << "the trickler had sent a byte";
  for (std::size_t i = 1; i < crowd; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(idle[i]->ended_now(), i <= crowd - kept);
  }
  const std::string answer = get(scrape);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_TRUE(test_support::wait_until([&] { return idle[crowd - kept + 1]->ended_now(); }, 5000ms));
}

TEST_F(MetricsServerTest, AHeadNotInWithinItsLimitIsCutOff) {
  restart(times(100ms, 0ms));
  struct Case {
    const char* name;
    std::string sent;
  };
  const Case cases[] = {
      {"nothing", ""},
      {"a part of a head", "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n"},
      {"a request line without its end", "GET /metr"},
  };
  std::vector<std::unique_ptr<HttpClient>> clients;
  for (const auto& c : cases) {
    clients.push_back(std::make_unique<HttpClient>(port_));
    clients.back()->write(c.sent);
  }
  for (std::size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_TRUE(clients[i]->closed_unanswered()) << "still open after the client's receive timeout";
  }
  // A head that comes at once is answered as ever.
  EXPECT_EQ(get(scrape).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_EQ(scrapes_, 1);
}

TEST_F(MetricsServerTest, APageIsBuiltAtMostOncePerInterval) {
  restart(times(admin::metrics_head_time_limit, admin::metrics_page_interval));
  const auto body = [this] {
    const std::string answer = get(scrape);
    const auto start = answer.find("\r\n\r\n");
    return start == std::string::npos ? answer : answer.substr(start + 4);
  };
  struct Step {
    std::int64_t at_ms;
    std::string body;
  };
  const std::int64_t interval_ms = admin::metrics_page_interval.count();
  const Step steps[] = {
      {0, "scrapes 1\n"},
      {0, "scrapes 1\n"},
      {interval_ms - 1, "scrapes 1\n"},
      {interval_ms, "scrapes 2\n"},
      {interval_ms + 1, "scrapes 2\n"},
      {5 * interval_ms, "scrapes 3\n"},
      {5 * interval_ms, "scrapes 3\n"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.at_ms);
    now_ms_ = step.at_ms;
    EXPECT_EQ(body(), step.body);
  }
  // Requests that get no metrics build no page.
  EXPECT_EQ(get("GET /nothing HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 404", 0), 0u);
  now_ms_ = 10 * interval_ms;
  EXPECT_EQ(get("POST /metrics HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 405", 0), 0u);
  EXPECT_EQ(scrapes_, 3);
}

}  // namespace
