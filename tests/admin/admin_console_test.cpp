// The admin console's socket: who may open it, what it does with what is
// already at its path, its line protocol's bounds, who makes way when it is
// full, its idle time limit, and that it goes away with the console.

#include "admin/admin_console.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "game/account_store.hpp"
#include "tests/network/server_fixture.hpp"
#include "tests/support/wait.hpp"

namespace {

using network_test::ServerFixture;
using namespace std::chrono_literals;

// A blocking client of a Unix socket with a receive timeout.
class LocalClient {
public:
  explicit LocalClient(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    timeval timeout{2, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~LocalClient() { ::close(fd_); }
  LocalClient(const LocalClient&) = delete;
  LocalClient& operator=(const LocalClient&) = delete;

  bool connected() const { return connected_; }
  void write(const std::string& text) { ASSERT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size())); }

  /// The next line without its line feed; empty at the end of the stream or on timeout.
  std::string read_line() {
    for (int reads = 0; reads < 1000; ++reads) {
      const auto end = pending_.find('\n');
      if (end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return line;
      }
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return std::string();
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
    return std::string();
  }

  /// True when the console closed its end (a reset when it left input unread).
  bool closed_by_peer() {
    char byte;
    const ssize_t n = ::recv(fd_, &byte, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

  /// Whether the console has closed its end by now, without waiting.
  bool ended_now() {
    char byte;
    const ssize_t n = ::recv(fd_, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

  /// Bytes arrived and not yet read.
  int pending_bytes() const {
    int pending = 0;
    ::ioctl(fd_, FIONREAD, &pending);
    return pending;
  }

private:
  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
};

class AdminConsoleTest : public ::testing::Test {
protected:
  ~AdminConsoleTest() override { stop(); }

  // Builds and starts the console on the loop; the error text when it fails.
  std::string start() {
    std::string failure;
    fixture_.on_loop([&] {
      try {
        console_ = std::make_unique<admin::AdminConsole>(fixture_.server().io_context(), path_, commands_,
                                                         idle_time_limit_);
        console_->start();
      } catch (const std::runtime_error& error) {
        failure = error.what();
      }
    });
    return failure;
  }

  void stop() {
    fixture_.on_loop([&] { console_.reset(); });
  }

  std::size_t connection_count() {
    std::size_t count = 0;
    fixture_.on_loop([&] { count = console_->connection_count(); });
    return count;
  }

  // Asks `client` for the bans and tells whether the usual answer came.
  static bool answers(LocalClient& client) {
    client.write("bans\n");
    return client.read_line() == R"({"ok":true,"bans":[]})";
  }

  test_support::TempDir dir_;
  const std::string path_ = dir_.path() + "/admin.sock";
  ServerFixture fixture_;
  game::AccountStore accounts_{"account.db"};
  admin::AdminCommands commands_{fixture_.server(), accounts_, 0};
  std::unique_ptr<admin::AdminConsole> console_;
  std::chrono::milliseconds idle_time_limit_ = admin::admin_idle_time_limit;
};

TEST_F(AdminConsoleTest, TheSocketIsTheOwnersAloneAndGoesWithTheConsole) {
  ASSERT_EQ(start(), "");
  struct stat seen {};
  ASSERT_EQ(::lstat(path_.c_str(), &seen), 0);
  EXPECT_TRUE(S_ISSOCK(seen.st_mode));
  EXPECT_EQ(seen.st_mode & 07777, 0600u);
  LocalClient client(path_);
  ASSERT_TRUE(client.connected());
  client.write("bans\n");
  EXPECT_EQ(client.read_line(), R"({"ok":true,"bans":[]})");
  stop();
  EXPECT_TRUE(client.closed_by_peer());
  EXPECT_NE(::lstat(path_.c_str(), &seen), 0) << "the socket file stays after the console";
}

// The console of an image that takes a room over serves the listening socket
// of the image before, and leaves its file alone unless it was told the room
// is its own: an image that gives the room back must not take the console
// from the one that serves on.
TEST_F(AdminConsoleTest, AnInheritedSocketIsServedAndItsFileRemovedOnlyOnceOwned) {
  ASSERT_EQ(start(), "");
  int listening = -1;
  fixture_.on_loop([&] { listening = ::dup(console_->native_handle()); });
  ASSERT_GE(listening, 0);
  struct stat seen {};
  for (const bool owned : {false, true}) {
    SCOPED_TRACE(owned ? "owned" : "not owned");
    const int inherited = ::dup(listening);
    std::unique_ptr<admin::AdminConsole> next;
    fixture_.on_loop([&] {
      next = std::make_unique<admin::AdminConsole>(fixture_.server().io_context(), path_, commands_, inherited);
      next->start();
    });
    // Either console may accept; both answer.
    for (int i = 0; i < 4; ++i) {
      LocalClient client(path_);
      ASSERT_TRUE(client.connected());
      EXPECT_TRUE(answers(client));
    }
    fixture_.on_loop([&] {
      if (owned) next->own_file();
      next.reset();
    });
    EXPECT_EQ(::lstat(path_.c_str(), &seen) == 0, !owned);
  }
  ::close(listening);

  // A descriptor that does not listen at the path is refused, and closed.
  const int other = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(other, 0);
  std::string failure;
  fixture_.on_loop([&] {
    try {
      admin::AdminConsole refused(fixture_.server().io_context(), path_, commands_, other);
    } catch (const std::runtime_error& error) {
      failure = error.what();
    }
  });
  EXPECT_NE(failure.find("the inherited socket does not listen there"), std::string::npos) << failure;
  EXPECT_EQ(::fcntl(other, F_GETFD), -1);
}

TEST_F(AdminConsoleTest, WhatIsAlreadyAtThePathDecidesWhetherItStarts) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> prepare;
    std::string failure;  // empty: it starts
  };
  // A socket bound and left behind by a run that crashed; one still listened on.
  int stale = -1;
  int live = -1;
  const auto bind_at = [](const std::string& path, bool listening) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    if (listening) {
      EXPECT_EQ(::listen(fd, 1), 0);
    }
    return fd;
  };
  const Case cases[] = {
      {"nothing", [](const std::string&) {}, ""},
      {"a stale socket", [&](const std::string& path) { stale = bind_at(path, false); }, ""},
      {"a regular file", [](const std::string& path) { std::ofstream(path) << "keep me"; },
       "admin socket " + path_ + ": exists and is not a socket; not replaced"},
      {"a directory", [](const std::string& path) { ::mkdir(path.c_str(), 0700); },
       "admin socket " + path_ + ": exists and is not a socket; not replaced"},
      {"a socket somebody listens on", [&](const std::string& path) { live = bind_at(path, true); },
       "admin socket " + path_ + ": another process listens on it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare(path_);
    EXPECT_EQ(start(), c.failure);
    struct stat seen {};
    if (c.failure.empty()) {
      LocalClient client(path_);
      EXPECT_TRUE(client.connected());
      stop();
    } else {
      EXPECT_EQ(::lstat(path_.c_str(), &seen), 0) << "what was there is left alone";
      if (S_ISREG(seen.st_mode)) {
        std::ifstream in(path_);
        std::string kept;
        std::getline(in, kept);
        EXPECT_EQ(kept, "keep me");
      }
    }
    ::unlink(path_.c_str());
    ::rmdir(path_.c_str());
  }
  ::close(stale);
  ::close(live);
}

TEST_F(AdminConsoleTest, APathTooLongForASocketIsRefused) {
  std::string failure;
  fixture_.on_loop([&] {
    try {
      admin::AdminConsole console(fixture_.server().io_context(), dir_.path() + "/" + std::string(120, 'a'), commands_);
    } catch (const std::runtime_error& error) {
      failure = error.what();
    }
  });
  EXPECT_NE(failure.find(": longer than 107 bytes"), std::string::npos) << failure;
}

TEST_F(AdminConsoleTest, AnswersInOrderOneLineEachAndBoundsLinesAndConnections) {
  ASSERT_EQ(start(), "");
  {
    // Several commands in one write are answered one after the other.
    LocalClient client(path_);
    client.write("bans\nfrob\nstatus extra\n");
    EXPECT_EQ(client.read_line(), R"({"ok":true,"bans":[]})");
    EXPECT_EQ(client.read_line().rfind(R"({"ok":false,"error":"unknown command: frob)", 0), 0u);
    EXPECT_EQ(client.read_line(), R"({"ok":false,"error":"status takes no argument"})");
  }
  {
    // A line without its end within the bound is refused and the connection closed.
    LocalClient client(path_);
    client.write(std::string(admin::max_admin_line_bytes + 10, 'x'));
    EXPECT_EQ(client.read_line(), R"({"ok":false,"error":"line longer than 1024 bytes"})");
    EXPECT_TRUE(client.closed_by_peer());
  }
  std::vector<std::unique_ptr<LocalClient>> clients;
  for (std::size_t i = 0; i < admin::max_admin_connections; ++i) {
    clients.push_back(std::make_unique<LocalClient>(path_));
    clients.back()->write("bans\n");
    ASSERT_EQ(clients.back()->read_line(), R"({"ok":true,"bans":[]})") << i;
  }
  // Each then asks far more than it reads, until the console's answers fill
  // its socket: with every connection writing, none can make way.
  const std::string many_questions = [] {
    std::string lines;
    for (int i = 0; i < 4000; ++i) lines += "help\n";
    return lines;
  }();
  for (auto& client : clients) client->write(many_questions);
  std::vector<int> pending(clients.size(), -1);
  ASSERT_TRUE(test_support::wait_until(
      [&] {
        bool settled = true;
        for (std::size_t i = 0; i < clients.size(); ++i) {
          const int now = clients[i]->pending_bytes();
          settled = settled && now > 0 && now == pending[i];
          pending[i] = now;
        }
        return settled;
      },
      5000ms, 50ms));
  LocalClient one_too_many(path_);
  EXPECT_EQ(one_too_many.read_line(), R"({"ok":false,"error":"more than 8 admin connections at once"})");
  EXPECT_TRUE(one_too_many.closed_by_peer());
  // A place that frees is taken again.
  clients.pop_back();
  bool answered = false;
  for (int attempt = 0; attempt < 100 && !answered; ++attempt) {
    LocalClient again(path_);
    again.write("bans\n");
    answered = again.read_line() == R"({"ok":true,"bans":[]})";
  }
  EXPECT_TRUE(answered);
}

TEST_F(AdminConsoleTest, IdleConnectionsMakeWayForANewOne) {
  ASSERT_EQ(start(), "");
  std::vector<std::unique_ptr<LocalClient>> clients;
  for (std::size_t i = 0; i < admin::max_admin_connections; ++i) {
    clients.push_back(std::make_unique<LocalClient>(path_));
    ASSERT_TRUE(answers(*clients.back())) << i;
  }
  // Before each newcomer, one of them may ask again, which makes it the
  // latest busy; the one idle longest makes way.
  constexpr std::size_t nobody = admin::max_admin_connections;
  struct Step {
    std::size_t asks_again;
    std::size_t idlest;
  };
  const Step steps[] = {{0, 1}, {3, 2}, {5, 4}, {nobody, 6}, {nobody, 7}, {nobody, 0}};
  for (const auto& [asks_again, idlest] : steps) {
    SCOPED_TRACE(idlest);
    if (asks_again != nobody) {
      ASSERT_TRUE(answers(*clients[asks_again]));
    }
    auto newcomer = std::make_unique<LocalClient>(path_);
    EXPECT_TRUE(answers(*newcomer));
    EXPECT_TRUE(clients[idlest]->closed_by_peer());
    clients[idlest] = std::move(newcomer);
    EXPECT_EQ(connection_count(), admin::max_admin_connections);
  }
  // Those left are served as before.
  for (std::size_t i = 0; i < clients.size(); ++i) EXPECT_TRUE(answers(*clients[i])) << i;
}

TEST_F(AdminConsoleTest, AConnectionIdleForTheLimitIsClosed) {
  idle_time_limit_ = 500ms;
  ASSERT_EQ(start(), "");
  LocalClient silent(path_);
  LocalClient half_a_line(path_);
  half_a_line.write("pla");
  LocalClient asking(path_);
  // Asking more often than the limit keeps a connection, for longer than the limit.
  const auto until = std::chrono::steady_clock::now() + 2 * idle_time_limit_;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(answers(asking));
    std::this_thread::sleep_for(idle_time_limit_ / 10);
  }
  EXPECT_TRUE(silent.ended_now());
  EXPECT_TRUE(half_a_line.ended_now());
  EXPECT_FALSE(asking.ended_now());
  // Once it stops asking, it goes too.
  EXPECT_TRUE(asking.closed_by_peer());
  EXPECT_TRUE(test_support::wait_until([&] { return connection_count() == 0; }, 5000ms));
}

}  // namespace
