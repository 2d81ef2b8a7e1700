#pragma once

// A real network::Server on 127.0.0.1 with a recording handler, and a small
// blocking client, for the integration tests of this folder.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "base/config.hpp"
#include "network/command.hpp"
#include "network/server.hpp"
#include "network/session.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/net.hpp"

namespace network_test {

using namespace std::chrono_literals;
constexpr auto wait_limit = std::chrono::seconds(5);
constexpr std::int64_t start_time_seconds = 1'700'000'000;

/// What the handler saw of one command, taken on the loop thread.
struct Seen {
  std::int32_t header = 0;
  std::string body;
  bool notice = false;
  bool has_sender = false;
  std::int64_t received_bytes = 0;
  std::int64_t receive_window_start = 0;
  std::string key;
  std::string iv;
  std::string address;
};

inline std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

/// Starts a server with `overrides` merged into {"port": N, ...} and runs it on
/// a thread; `prepare` sees the server before it runs (for its test seams).
/// The rate limits' steady clock is the fixture's, moved by advance_ms().
class ServerFixture {
public:
  /// Ports drawn before a bind that keeps failing is given up on.
  static constexpr int max_bind_attempts = 5;

  explicit ServerFixture(const std::string& extra_settings = "",
                         const std::function<void(network::Server&)>& prepare = nullptr)
  {
    const std::string file = dir_.path() + "/config.json";
    std::ofstream(file) << "{}";
    // A port found free can be taken by a test running beside this one
    // before the server binds it: then another one is drawn.
    for (int attempt = 1;; ++attempt) {
      port_ = test_support::free_port();
      std::string overrides = "{\"port\": " + std::to_string(port_);
      if (!extra_settings.empty()) overrides += ", " + extra_settings;
      overrides += "}";
      config_ = std::make_unique<base::Config>(overrides, file);
      try {
        server_ = std::make_unique<network::Server>(*config_, [this] { return std::chrono::seconds(now_.load()); });
        break;
      } catch (const boost::system::system_error& error) {
        if (error.code() != boost::asio::error::address_in_use || attempt == max_bind_attempts) throw;
      }
    }
    server_->set_steady_clock([this] { return std::chrono::milliseconds(now_ms_.load()); });
    if (prepare) prepare(*server_);
    auto handler = std::make_shared<network::Handler>([this](network::Command command) { on_command(command); });
    thread_ = std::thread([this, handler] { server_->run(handler); });
  }

  ~ServerFixture() {
    server_->stop();
    thread_.join();
  }

  std::uint16_t port() const { return port_; }
  network::Server& server() { return *server_; }
  void advance(std::int64_t seconds) { now_ += seconds; }
  void advance_ms(std::int64_t milliseconds) { now_ms_ += milliseconds; }
  std::int64_t now() const { return now_.load(); }

  /// Called on the loop thread, before recording, for every command that passed
  /// the gate and whose session still exists.
  void on_each(std::function<void(const network::Command&)> react) {
    std::lock_guard<std::mutex> lock(mutex_);
    react_ = std::move(react);
  }

  std::vector<Seen> seen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

  /// Waits until at least `count` commands were handled; returns what was seen.
  std::vector<Seen> wait_seen(std::size_t count, std::chrono::milliseconds limit = wait_limit) const {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return seen_.size() >= count; });
    return seen_;
  }

  /// Waits until a command with `header` was handled.
  bool wait_header(std::int32_t header, std::chrono::milliseconds limit = wait_limit) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      for (const auto& s : seen_) {
        if (s.header == header && !s.notice) return true;
      }
      return false;
    });
  }

  int notices() const {
    int n = 0;
    for (const auto& s : seen()) n += s.notice;
    return n;
  }

  /// Runs `work` on the loop thread and waits for it.
  void on_loop(std::function<void()> work) {
    std::promise<void> done;
    auto future = done.get_future();
    boost::asio::post(server_->io_context(), [&] {
      work();
      done.set_value();
    });
    ASSERT_EQ(future.wait_for(wait_limit), std::future_status::ready);
  }

private:
  void on_command(const network::Command& command) {
    Seen s;
    s.header = command.header();
    s.body = command.body();
    s.notice = command.is_disconnect_notice();
    if (auto session = command.sender().lock()) {
      s.has_sender = true;
      s.received_bytes = session->received_bytes();
      s.receive_window_start = session->receive_window_start();
      s.key = session->crypto().key();
      s.iv = session->crypto().iv();
      s.address = session->address();
    }
    std::function<void(const network::Command&)> react;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      react = react_;
    }
    if (react && s.has_sender) react(command);
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back(std::move(s));
    changed_.notify_all();
  }

  test_support::TempDir dir_;
  std::uint16_t port_ = 0;
  std::atomic<std::int64_t> now_{start_time_seconds};
  std::atomic<std::int64_t> now_ms_{start_time_seconds * 1000};
  std::unique_ptr<base::Config> config_;
  std::unique_ptr<network::Server> server_;
  std::thread thread_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Seen> seen_;
  std::function<void(const network::Command&)> react_;
};

/// An integer socket option of `fd` as the kernel holds it; -1 when it can't be read.
inline int socket_option(int fd, int level, int name) {
  int value = -1;
  socklen_t size = sizeof value;
  if (::getsockopt(fd, level, name, &value, &size) != 0) return -1;
  return value;
}

/// A blocking TCP client with a receive timeout.
class Client {
public:
  explicit Client(std::uint16_t port, bool expect_admitted = true) : Client(port, "127.0.0.1", expect_admitted) {}

  /// From the loopback address `source` (127.0.0.2 and the others are on
  /// loopback too), so that a test can have clients of several addresses.
  Client(std::uint16_t port, const char* source, bool expect_admitted) : socket_(io_) {
    socket_.open(boost::asio::ip::tcp::v4());
    socket_.bind({boost::asio::ip::make_address_v4(source), 0});
    socket_.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port});
    set_timeout(2000);
    if (expect_admitted) {
      EXPECT_EQ(read_bytes(2), bytes({0x0A, 0x7E}));
    }
  }

  void set_timeout(int ms) {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  void write(const std::string& data) { boost::asio::write(socket_, boost::asio::buffer(data)); }

  /// write() for a peer the server may cut off while it writes: an error ends
  /// the write, and a reset it reports is remembered for reset_by_peer().
  void write_until_cut_off(const std::string& data) {
    boost::system::error_code error;
    boost::asio::write(socket_, boost::asio::buffer(data), error);
    if (error == boost::asio::error::connection_reset) reset_seen_ = true;
  }

  /// Up to `count` bytes; fewer when the peer closes or the timeout passes.
  std::string read_bytes(std::size_t count) {
    std::string out;
    char chunk[65536];
    while (out.size() < count) {
      const auto n = ::recv(socket_.native_handle(), chunk, std::min(sizeof chunk, count - out.size()), 0);
      if (n <= 0) break;
      out.append(chunk, static_cast<std::size_t>(n));
    }
    return out;
  }

  /// Bytes up to and including the next 0x7E; empty on timeout or end of stream.
  std::string read_frame() {
    std::string out;
    char byte;
    while (out.size() < 1'000'000) {
      const auto n = ::recv(socket_.native_handle(), &byte, 1, 0);
      if (n <= 0) return std::string();
      out.push_back(byte);
      if (byte == 0x7E) return out;
    }
    return out;
  }

  /// Reads until `count` frames have ended (or the timeout or the end of the
  /// stream comes first); how many did.
  int count_frames(int count) {
    int frames = 0;
    char chunk[65536];
    while (frames < count) {
      const auto n = ::recv(socket_.native_handle(), chunk, sizeof chunk, 0);
      if (n <= 0) break;
      frames += static_cast<int>(std::count(chunk, chunk + n, '\x7E'));
    }
    return frames;
  }

  /// True when the server closed the connection (end of stream or reset) within the timeout.
  bool closed_by_peer() {
    char byte;
    for (int i = 0; i < 1000; ++i) {
      const auto n = ::recv(socket_.native_handle(), &byte, 1, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
    }
    return false;
  }

  /// Reads what the peer sent up to the end of the connection (at most
  /// `max_bytes`); true when it ended with a reset rather than an orderly close.
  /// Only the first call after a reset can tell (a send reports it too).
  bool reset_by_peer(std::size_t max_bytes = 64 * 1024 * 1024) {
    // A write that learned of the reset has taken the one report of it.
    if (reset_seen_) return true;
    std::vector<char> chunk(65536);
    std::size_t total = 0;
    while (total < max_bytes) {
      const auto n = ::recv(socket_.native_handle(), chunk.data(), chunk.size(), 0);
      if (n == 0) return false;
      if (n < 0) return errno == ECONNRESET;
      total += static_cast<std::size_t>(n);
    }
    return false;
  }

  boost::asio::ip::tcp::socket& socket() { return socket_; }

private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  bool reset_seen_ = false;
};

/// A UDP socket on 127.0.0.1 with a receive timeout.
class UdpClient {
public:
  UdpClient() : socket_(io_, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0)) {
    timeval tv{2, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  std::uint16_t port() const { return socket_.local_endpoint().port(); }
  void set_timeout(int ms) {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  /// Datagrams that arrive until none comes within the timeout (at most `limit`).
  int count_received(int limit) {
    int n = 0;
    while (n < limit && receive()) ++n;
    return n;
  }
  void send(const std::string& data, std::uint16_t port) {
    socket_.send_to(boost::asio::buffer(data), {boost::asio::ip::make_address_v4("127.0.0.1"), port});
  }
  /// One datagram, or nothing within the timeout.
  std::optional<std::string> receive() {
    char buffer[4096];
    const auto n = ::recv(socket_.native_handle(), buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }

private:
  boost::asio::io_context io_;
  boost::asio::ip::udp::socket socket_;
};

}  // namespace network_test
