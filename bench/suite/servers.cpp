#include "bench/suite/servers.hpp"

#include <sys/stat.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "tests/support/wait.hpp"

namespace bench {

namespace {

using Milliseconds = std::chrono::milliseconds;

/// The shared-memory object that makes a starting server believe it is hosted.
constexpr const char* hosting_object_path = "/dev/shm/KAV_SERVER_WITH_CLIENT";
/// How long a start waits for somebody else's hosting object to go.
constexpr Milliseconds hosting_object_wait{120000};
constexpr Milliseconds hosting_object_poll{200};
/// Starts tried when a hosting object appeared while the server started.
constexpr int max_start_attempts = 5;
/// Generating the server's 3072-bit key takes a few seconds at most.
constexpr Milliseconds server_start_limit{60000};
constexpr Milliseconds poll_interval{20};
/// How long a server that listens without the stand-alone line gets to write it.
constexpr Milliseconds stand_alone_line_grace{200};
/// The end of the console output shown when a server did not come up.
constexpr std::size_t console_tail_bytes = 2000;

bool file_exists(const char* path) {
  struct stat info {};
  return ::stat(path, &info) == 0;
}

bool file_contains(const std::string& path, const std::string& text) {
  return test_support::read_text_file(path).find(text) != std::string::npos;
}

std::string file_tail(const std::string& path) {
  const std::string text = test_support::read_text_file(path);
  return text.size() > console_tail_bytes ? text.substr(text.size() - console_tail_bytes) : text;
}

bool accepts_connections(std::uint16_t port) {
  boost::asio::io_context context;
  boost::asio::ip::tcp::socket socket(context);
  boost::system::error_code error;
  socket.connect({boost::asio::ip::address_v4::loopback(), port}, error);
  return !error;
}

}  // namespace

OmbrelinServer::OmbrelinServer(const std::string& binary, int capacity, ReceiveLimits limits,
                               const std::string& extra_members) {
  for (int attempt = 0; attempt < max_start_attempts; ++attempt) {
    if (!test_support::wait_until([] { return !file_exists(hosting_object_path); }, hosting_object_wait,
                                  hosting_object_poll)) {
      throw std::runtime_error(std::string(hosting_object_path) + " stays present");
    }
    // A fresh directory and port each attempt: the stopped one may still hold its port.
    process_.reset();
    std::string members = "\"capacity\": " + std::to_string(capacity);
    if (!extra_members.empty()) members += ",\n  " + extra_members;
    directory_ = std::make_unique<test_support::ServerDir>(members, limits);
    const std::string output = directory_->output_path();
    process_ = std::make_unique<test_support::ChildProcess>(std::vector<std::string>{binary}, directory_->path(),
                                                            output, server_descriptor_limit);
    const auto deadline = std::chrono::steady_clock::now() + server_start_limit;
    bool hosted = false;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!process_->running()) {
        throw std::runtime_error("ombrelin-server ended at start:\n" + file_tail(output));
      }
      // The line comes just before the loop runs; the listener is bound already.
      if (file_contains(output, "Stand-alone Mode")) return;
      if (accepts_connections(directory_->port())) {
        // Listening without the line: the hosting probe found an object.
        std::this_thread::sleep_for(stand_alone_line_grace);
        if (file_contains(output, "Stand-alone Mode")) return;
        hosted = true;
        break;
      }
      std::this_thread::sleep_for(poll_interval);
    }
    process_->stop();
    if (!hosted) throw std::runtime_error("ombrelin-server did not come up:\n" + file_tail(output));
  }
  throw std::runtime_error("ombrelin-server kept starting in hosted mode");
}

OmbrelinServer::~OmbrelinServer() {
  stop();
  process_.reset();
}

boost::asio::ip::tcp::endpoint OmbrelinServer::endpoint() const {
  return {boost::asio::ip::address_v4::loopback(), directory_->port()};
}

std::optional<int> OmbrelinServer::stop() {
  if (!process_) return std::nullopt;
  return process_->stop();
}

std::vector<std::string> OmbrelinServer::error_lines() const {
  std::vector<std::string> lines;
  for (const auto& message : directory_->log_messages()) {
    if (message.rfind("ERROR: ", 0) == 0) lines.push_back(message);
  }
  return lines;
}

std::string OmbrelinServer::log_text() const { return directory_->log_text(); }

RedisServer::RedisServer(const std::string& binary, std::optional<boost::asio::ip::address_v4> also_listen)
    : port_(test_support::free_port()) {
  const std::string output = directory_.path() + "/redis.txt";
  std::vector<std::string> command{binary, "--port", std::to_string(port_), "--bind", "127.0.0.1"};
  if (also_listen) {
    address_ = *also_listen;
    command.insert(command.end(), {address_.to_string(), "--protected-mode", "no"});
  }
  command.insert(command.end(),
                 {"--save", "", "--appendonly", "no", "--daemonize", "no", "--dir", directory_.path()});
  process_ = std::make_unique<test_support::ChildProcess>(command, directory_.path(), output, server_descriptor_limit);
  const bool up = test_support::wait_until([&] { return !process_->running() || accepts_connections(port_); },
                                           server_start_limit, poll_interval);
  if (!process_->running()) throw std::runtime_error("redis-server ended at start:\n" + file_tail(output));
  if (!up) throw std::runtime_error("redis-server did not come up:\n" + file_tail(output));
}

RedisServer::~RedisServer() {
  if (process_) process_->stop();
}

boost::asio::ip::tcp::endpoint RedisServer::endpoint() const { return {address_, port_}; }

}  // namespace bench
