#include "tools/admin_client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "base/config.hpp"

namespace tools {

namespace {

// An answer longer than this is no answer of the console's.
constexpr std::size_t max_answer_bytes = 16 * 1024 * 1024;

std::string system_text() { return std::strerror(errno); }

}  // namespace

std::string admin_socket_path(const std::string& directory_or_socket) {
  struct stat seen {};
  if (::stat(directory_or_socket.c_str(), &seen) != 0 || !S_ISDIR(seen.st_mode)) return directory_or_socket;
  const std::string directory = directory_or_socket.back() == '/' ? directory_or_socket : directory_or_socket + "/";
  // The room's own setting, as its server read it; a file that can't be
  // read leaves the default, which the server uses then too.
  const base::Config config("{}", directory + "config.json", base::Config::Report::keep);
  const std::string& socket = config.admin_socket();
  if (socket.empty()) return directory + "admin.sock";
  return socket.front() == '/' ? socket : directory + socket;
}

AdminClient::AdminClient(const std::string& path) : path_(path) {
  sockaddr_un address{};
  if (path.size() >= sizeof address.sun_path) throw std::runtime_error(path + ": path too long for a socket");
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size());
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket: " + system_text());
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const std::string cause = system_text();
    ::close(fd_);
    fd_ = -1;
    throw std::runtime_error("can't connect to " + path + ": " + cause);
  }
}

AdminClient::~AdminClient() {
  if (fd_ >= 0) ::close(fd_);
}

std::string AdminClient::ask(const std::string& command, std::chrono::milliseconds timeout) {
  const std::string line = command + "\n";
  for (std::size_t sent = 0; sent < line.size();) {
    const ssize_t n = ::send(fd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error(path_ + ": send: " + system_text());
    sent += static_cast<std::size_t>(n);
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto end = pending_.find('\n');
    if (end != std::string::npos) {
      std::string answer = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return answer;
    }
    if (pending_.size() > max_answer_bytes) throw std::runtime_error(path_ + ": answer too long");
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error(path_ + ": no answer within " + std::to_string(timeout.count()) + " ms");
    pollfd ready{fd_, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error(path_ + ": recv: " + system_text());
    if (n == 0) throw std::runtime_error(path_ + ": the console closed the connection");
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace tools
