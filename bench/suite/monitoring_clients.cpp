#include "bench/suite/monitoring_clients.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

/// A scrape's request as Prometheus sends it, near enough.
constexpr const char* scrape_request =
    "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: ombrelin-bench\r\nAccept: text/plain\r\n\r\n";

// A connected descriptor, or -1; nonblocking once connected.
int connect_within(int fd, const sockaddr* address, socklen_t size, Clock::time_point deadline) {
  if (::connect(fd, address, size) == 0) return fd;
  if (errno != EINPROGRESS) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  pollfd ready{fd, POLLOUT, 0};
  if (left <= 0 || ::poll(&ready, 1, static_cast<int>(left)) != 1) return -1;
  int error = 0;
  socklen_t length = sizeof error;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
  return error == 0 ? fd : -1;
}

// Sends `text` and reads until `done` says the reply is whole, the peer
// closes, or the deadline passes; what came.
template <typename Done>
std::string exchange(int fd, const std::string& text, Clock::time_point deadline, Done done) {
  std::string reply;
  if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) return reply;
  char buffer[16384];
  while (!done(reply)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd ready{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&ready, 1, static_cast<int>(left)) != 1) break;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  return reply;
}

}  // namespace

bool scrape_metrics(std::uint16_t port, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool answered = false;
  if (connect_within(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address, deadline) >= 0) {
    // The listener closes after its answer: the end of the stream is the end of it.
    const std::string reply = exchange(fd, scrape_request, deadline, [](const std::string&) { return false; });
    answered = reply.rfind("HTTP/1.1 200 OK\r\n", 0) == 0;
  }
  ::close(fd);
  return answered;
}

bool ask_admin_console(const std::string& path, const std::string& command, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  bool answered = false;
  if (connect_within(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address, deadline) >= 0) {
    const std::string reply = exchange(fd, command + "\n", deadline,
                                       [](const std::string& got) { return got.find('\n') != std::string::npos; });
    answered = reply.rfind("{\"ok\":true", 0) == 0;
  }
  ::close(fd);
  return answered;
}

}  // namespace bench
