#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include "bench/suite/client_namespace.hpp"
#include "bench/suite/worker_pool.hpp"

namespace {

using boost::asio::ip::tcp;

bool exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

/// Whether what `ns` made is still on the machine.
bool namespace_left(const std::string& name, const std::string& host_link) {
  return exists("/run/netns/" + name) || exists("/sys/class/net/" + host_link);
}

/// Whether every worker reaches `endpoint`; with `seen_from`, the address the
/// listener saw the last one come from.
bool workers_reach(bench::WorkerPool& pool, tcp::acceptor& listener, const tcp::endpoint& endpoint,
                   std::string* seen_from = nullptr) {
  std::atomic<bool> all{true};
  const bool answered = pool.run_on_each([&](std::size_t) {
    boost::asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code error;
    socket.connect(endpoint, error);
    if (error) all = false;
  });
  // The kernel completed the connects; take them off the backlog.
  listener.non_blocking(true);
  for (std::size_t i = 0; i < pool.size(); ++i) {
    tcp::socket accepted(listener.get_executor());
    boost::system::error_code error;
    listener.accept(accepted, error);
    if (!error && seen_from) *seen_from = accepted.remote_endpoint().address().to_string();
  }
  return answered && all;
}

class ClientNamespaceTest : public testing::Test {
protected:
  void SetUp() override {
    const std::string why_not = bench::ClientNamespace::unavailable_reason();
    if (!why_not.empty()) GTEST_SKIP() << why_not;
  }
};

// The workers' sockets live in the namespace while it exists: the machine's
// loopback is out of their reach, its end of the pair in it, and the
// machine sees them come from the namespace's end. Afterwards they are back
// and nothing of the pair or the namespace stays.
TEST_F(ClientNamespaceTest, MovesTheWorkersInAndBackAndLeavesNothing) {
  boost::asio::io_context io;
  tcp::acceptor listener(io, tcp::endpoint(boost::asio::ip::address_v4::any(), 0));
  const std::uint16_t port = listener.local_endpoint().port();
  const tcp::endpoint loopback(boost::asio::ip::address_v4::loopback(), port);
  bench::WorkerPool pool(2);
  ASSERT_TRUE(workers_reach(pool, listener, loopback));

  std::string name;
  std::string host_link;
  {
    bench::ClientNamespace clients(pool);
    name = clients.name();
    host_link = clients.host_link();
    EXPECT_TRUE(namespace_left(name, host_link));
    EXPECT_FALSE(workers_reach(pool, listener, loopback));
    std::string seen_from;
    EXPECT_TRUE(workers_reach(pool, listener, bench::client_endpoint(loopback, &clients), &seen_from));
    EXPECT_EQ(seen_from, clients.client_address().to_string());
    EXPECT_NE(clients.server_address(), clients.client_address());
  }
  EXPECT_FALSE(namespace_left(name, host_link));
  EXPECT_TRUE(workers_reach(pool, listener, loopback));
}

// A run stopped by a signal removes the pair and the namespace before the
// signal ends it as it would have.
TEST_F(ClientNamespaceTest, ASignalThatEndsTheRunRemovesThem) {
  for (const int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal_number);
    int names[2];
    ASSERT_EQ(::pipe(names), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(names[0]);
      bench::WorkerPool pool(1);
      bench::ClientNamespace clients(pool);
      const std::string text = clients.name() + "\n" + clients.host_link() + "\n";
      if (::write(names[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) ::_exit(3);
      ::raise(signal_number);
      ::_exit(4);
    }
    ::close(names[1]);
    std::string text;
    char chunk[256];
    for (ssize_t got; (got = ::read(names[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(got));
    ::close(names[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << status;
    const auto newline = text.find('\n');
    ASSERT_NE(newline, std::string::npos) << text;
    const std::string name = text.substr(0, newline);
    const std::string host_link = text.substr(newline + 1, text.find('\n', newline + 1) - newline - 1);
    EXPECT_FALSE(namespace_left(name, host_link)) << name;
  }
}

// Without --netns nothing runs and no row is added; where no namespace can
// be had, one row says why instead of the setting's rows.
TEST(WithClientNamespace, RunsOnlyWhenAskedAndSaysWhyWhenItCannot) {
  struct Case {
    const char* name;
    bool netns;
    bool connect;
    std::size_t rows;
    const char* figure_names;
  };
  const std::vector<Case> cases = {
      {"not asked", false, false, 0, ""},
      {"asked, but the server is a running one", true, true, 1, "--connect"},
  };
  bench::WorkerPool pool(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bench::Options options;
    options.netns = c.netns;
    if (c.connect) options.connect_port = 39391;
    std::vector<bench::Row> rows;
    bool ran = false;
    bench::with_client_namespace(options, pool, "chat fan-out (veth)", rows,
                                 [&](const bench::ClientNamespace&) { ran = true; });
    EXPECT_FALSE(ran);
    ASSERT_EQ(rows.size(), c.rows);
    if (c.rows == 0) continue;
    EXPECT_EQ(rows[0].scenario, "chat fan-out (veth)");
    EXPECT_EQ(rows[0].figure.rfind("skipped: ", 0), 0u) << rows[0].figure;
    EXPECT_NE(rows[0].figure.find(c.figure_names), std::string::npos) << rows[0].figure;
  }
}

}  // namespace
