#include "bench/suite/servers.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/filesystem.hpp>

namespace bench {

namespace {

using Milliseconds = std::chrono::milliseconds;

/// The shared-memory object that makes a starting server believe it is hosted.
constexpr const char* hosting_object_path = "/dev/shm/KAV_SERVER_WITH_CLIENT";
/// How long a start waits for somebody else's hosting object to go.
constexpr Milliseconds hosting_object_wait{120000};
/// Starts tried when a hosting object appeared while the server started.
constexpr int max_start_attempts = 5;
/// Generating the server's 3072-bit key takes a few seconds at most.
constexpr Milliseconds server_start_limit{60000};
constexpr Milliseconds poll_interval{20};
/// A receive limit no benchmark reaches (the settings are signed 32-bit).
constexpr long long unreachable_receive_limit_bytes_per_second = 2000000000;

std::string make_directory(const char* prefix) {
  std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
  if (!::mkdtemp(&pattern[0])) throw std::runtime_error("mkdtemp: cannot create a temporary directory");
  return pattern;
}

bool file_exists(const char* path) {
  struct stat info {};
  return ::stat(path, &info) == 0;
}

bool file_contains(const std::string& path, const std::string& text) {
  std::ifstream file(path);
  std::stringstream content;
  content << file.rdbuf();
  return content.str().find(text) != std::string::npos;
}

std::string file_tail(const std::string& path) {
  std::ifstream file(path);
  std::stringstream content;
  content << file.rdbuf();
  const std::string text = content.str();
  constexpr std::size_t tail_bytes = 2000;
  return text.size() > tail_bytes ? text.substr(text.size() - tail_bytes) : text;
}

bool accepts_connections(std::uint16_t port) {
  boost::asio::io_context context;
  boost::asio::ip::tcp::socket socket(context);
  boost::system::error_code error;
  socket.connect({boost::asio::ip::address_v4::loopback(), port}, error);
  return !error;
}

}  // namespace

std::uint16_t pick_free_port() {
  boost::asio::io_context context;
  for (int attempt = 0; attempt < 50; ++attempt) {
    boost::asio::ip::tcp::acceptor acceptor(context, {boost::asio::ip::address_v4::any(), 0});
    const auto port = acceptor.local_endpoint().port();
    boost::asio::ip::udp::socket udp(context);
    boost::system::error_code error;
    udp.open(boost::asio::ip::udp::v4(), error);
    if (!error) udp.bind({boost::asio::ip::address_v4::any(), port}, error);
    if (!error) return port;
  }
  throw std::runtime_error("no free port for TCP and UDP");
}

OmbrelinServer::OmbrelinServer(const std::string& binary, int capacity) : directory_(make_directory("ombrelin-bench")) {
  const std::string output = directory_ + "/console.txt";
  for (int attempt = 0; attempt < max_start_attempts; ++attempt) {
    const auto object_deadline = std::chrono::steady_clock::now() + hosting_object_wait;
    while (file_exists(hosting_object_path) && std::chrono::steady_clock::now() < object_deadline) {
      std::this_thread::sleep_for(poll_interval * 10);
    }
    if (file_exists(hosting_object_path)) throw std::runtime_error(std::string(hosting_object_path) + " stays present");
    port_ = pick_free_port();
    {
      std::ofstream config(directory_ + "/config.json");
      config << "{\"port\": " << port_ << ", \"capacity\": " << capacity
             << ", \"receive_limit_1\": " << unreachable_receive_limit_bytes_per_second
             << ", \"receive_limit_2\": " << unreachable_receive_limit_bytes_per_second << "}\n";
    }
    process_ = std::make_unique<ChildProcess>(std::vector<std::string>{binary}, directory_, output,
                                              server_descriptor_limit);
    const auto deadline = std::chrono::steady_clock::now() + server_start_limit;
    bool hosted = false;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!process_->running()) {
        throw std::runtime_error("ombrelin-server ended at start:\n" + file_tail(output));
      }
      if (file_contains(output, "Stand-alone Mode")) {
        // The line comes just before the loop runs; the listener is bound already.
        return;
      }
      if (accepts_connections(port_)) {
        // Listening without the line: the hosting probe found an object.
        std::this_thread::sleep_for(poll_interval * 10);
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
  boost::system::error_code ignored;
  boost::filesystem::remove_all(directory_, ignored);
}

boost::asio::ip::tcp::endpoint OmbrelinServer::endpoint() const {
  return {boost::asio::ip::address_v4::loopback(), port_};
}

std::optional<int> OmbrelinServer::stop() {
  if (!process_) return std::nullopt;
  return process_->stop();
}

std::vector<std::string> OmbrelinServer::error_lines() const {
  std::vector<std::string> lines;
  boost::system::error_code error;
  const boost::filesystem::path log_directory = boost::filesystem::path(directory_) / "log";
  if (!boost::filesystem::is_directory(log_directory, error)) return lines;
  for (boost::filesystem::directory_iterator it(log_directory, error), end; !error && it != end; it.increment(error)) {
    std::ifstream file(it->path().string());
    std::string line;
    while (std::getline(file, line)) {
      if (line.find(">  ERROR: ") != std::string::npos) lines.push_back(line);
    }
  }
  return lines;
}

RedisServer::RedisServer(const std::string& binary) : directory_(make_directory("ombrelin-bench-redis")) {
  port_ = pick_free_port();
  const std::string output = directory_ + "/redis.txt";
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{binary, "--port", std::to_string(port_), "--bind", "127.0.0.1", "--save", "",
                               "--appendonly", "no", "--daemonize", "no", "--dir", directory_},
      directory_, output, server_descriptor_limit);
  const auto deadline = std::chrono::steady_clock::now() + server_start_limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!process_->running()) throw std::runtime_error("redis-server ended at start:\n" + file_tail(output));
    if (accepts_connections(port_)) return;
    std::this_thread::sleep_for(poll_interval);
  }
  throw std::runtime_error("redis-server did not come up:\n" + file_tail(output));
}

RedisServer::~RedisServer() {
  if (process_) process_->stop();
  boost::system::error_code ignored;
  boost::filesystem::remove_all(directory_, ignored);
}

boost::asio::ip::tcp::endpoint RedisServer::endpoint() const {
  return {boost::asio::ip::address_v4::loopback(), port_};
}

}  // namespace bench
