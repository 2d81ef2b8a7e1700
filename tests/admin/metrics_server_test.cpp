// The metrics' HTTP listener: its address, what it answers to which request,
// and its bounds on requests and connections.

#include "admin/metrics_server.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "tests/network/server_fixture.hpp"

namespace {

using network_test::ServerFixture;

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
  explicit HttpClient(std::uint16_t port) : socket_(io_) {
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
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }

private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
};

class MetricsServerTest : public ::testing::Test {
protected:
  void SetUp() override {
    fixture_.on_loop([this] {
      metrics_ = std::make_unique<admin::MetricsServer>(fixture_.server().io_context(), "127.0.0.1:0",
                                                        [this] { return "scrapes " + std::to_string(++scrapes_) + "\n"; });
      metrics_->start();
      port_ = metrics_->endpoint().port();
    });
  }
  void TearDown() override {
    fixture_.on_loop([this] { metrics_.reset(); });
  }

  std::string get(const std::string& request) {
    HttpClient client(port_);
    client.write(request);
    return client.read_all();
  }

  ServerFixture fixture_;
  std::unique_ptr<admin::MetricsServer> metrics_;
  std::uint16_t port_ = 0;
  int scrapes_ = 0;
};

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
  std::vector<std::unique_ptr<HttpClient>> idle;
  for (std::size_t i = 0; i < admin::max_metrics_connections; ++i) idle.push_back(std::make_unique<HttpClient>(port_));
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

}  // namespace
