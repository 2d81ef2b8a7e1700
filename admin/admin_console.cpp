#include "admin/admin_console.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <boost/asio/error.hpp>

namespace admin {

namespace {

constexpr mode_t admin_socket_mode = 0600;
constexpr auto accept_retry_delay = std::chrono::milliseconds(100);

[[noreturn]] void fail(const std::string& path, const std::string& cause) {
  throw std::runtime_error("admin socket " + path + ": " + cause);
}

// True when something accepts connections at the socket `path`.
bool someone_listens(const std::string& path) {
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size());
  const bool listening = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(probe);
  return listening;
}

// Clears the way for a bind at `path`: nothing there, or a socket nobody
// listens on any more, which is removed.
void clear_stale_socket(const std::string& path) {
  struct stat seen {};
  if (::lstat(path.c_str(), &seen) != 0) {
    if (errno == ENOENT) return;
    fail(path, std::strerror(errno));
  }
  if (!S_ISSOCK(seen.st_mode)) fail(path, "exists and is not a socket; not replaced");
  if (someone_listens(path)) fail(path, "another process listens on it");
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) fail(path, std::string("unlink: ") + std::strerror(errno));
}

}  // namespace

AdminConsole::AdminConsole(boost::asio::io_context& io_context, const std::string& path, AdminCommands& commands,
                           std::chrono::milliseconds idle_time_limit)
    : path_(path),
      commands_(commands),
      acceptor_(io_context),
      retry_timer_(io_context),
      idle_time_limit_(idle_time_limit) {
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    fail(path, "longer than " + std::to_string(sizeof(sockaddr_un::sun_path) - 1) + " bytes");
  }
  clear_stale_socket(path);
  const boost::asio::local::stream_protocol::endpoint endpoint(path);
  boost::system::error_code error;
  acceptor_.open(endpoint.protocol(), error);
  if (error) fail(path, "open: " + error.message());
  acceptor_.bind(endpoint, error);
  if (error) fail(path, "bind: " + error.message());
  // Nobody can connect before listen(), so narrowing the mode here leaves no
  // moment in which the socket is open to anybody; the umask is the
  // process's and stays as it is.
  struct stat bound {};
  if (::chmod(path.c_str(), admin_socket_mode) != 0 || ::lstat(path.c_str(), &bound) != 0) {
    const std::string cause = std::strerror(errno);
    ::unlink(path.c_str());
    fail(path, "chmod: " + cause);
  }
  device_ = bound.st_dev;
  inode_ = bound.st_ino;
  acceptor_.listen(boost::asio::socket_base::max_listen_connections, error);
  if (error) {
    ::unlink(path.c_str());
    fail(path, "listen: " + error.message());
  }
}

AdminConsole::AdminConsole(boost::asio::io_context& io_context, const std::string& path, AdminCommands& commands,
                           int inherited, std::chrono::milliseconds idle_time_limit)
    : path_(path),
      commands_(commands),
      acceptor_(io_context),
      retry_timer_(io_context),
      idle_time_limit_(idle_time_limit) {
  owns_file_ = false;
  sockaddr_un bound_address{};
  socklen_t size = sizeof bound_address;
  int listens = 0;
  socklen_t listens_size = sizeof listens;
  struct stat bound {};
  if (::getsockname(inherited, reinterpret_cast<sockaddr*>(&bound_address), &size) != 0 ||
      bound_address.sun_family != AF_UNIX ||
      ::getsockopt(inherited, SOL_SOCKET, SO_ACCEPTCONN, &listens, &listens_size) != 0 || listens == 0 ||
      std::string(bound_address.sun_path) != path || ::lstat(path.c_str(), &bound) != 0) {
    ::close(inherited);
    fail(path, "the inherited socket does not listen there");
  }
  boost::system::error_code error;
  acceptor_.assign(boost::asio::local::stream_protocol(), inherited, error);
  if (error) {
    ::close(inherited);
    fail(path, "assign: " + error.message());
  }
  device_ = bound.st_dev;
  inode_ = bound.st_ino;
}

AdminConsole::~AdminConsole() {
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  retry_timer_.cancel();
  connections_.close_all();
  // Another run may have replaced the file meanwhile; only our own goes.
  struct stat seen {};
  if (owns_file_ && ::lstat(path_.c_str(), &seen) == 0 && seen.st_dev == device_ && seen.st_ino == inode_) {
    ::unlink(path_.c_str());
  }
}

void AdminConsole::start() { do_accept(); }

std::size_t AdminConsole::connection_count() const { return connections_.count(); }

void AdminConsole::do_accept() {
  acceptor_.async_accept([this](const boost::system::error_code& error,
                                boost::asio::local::stream_protocol::socket socket) {
    if (error == boost::asio::error::operation_aborted) return;
    if (error) {
      retry_timer_.expires_after(accept_retry_delay);
      retry_timer_.async_wait([this](const boost::system::error_code& timer_error) {
        if (!timer_error) do_accept();
      });
      return;
    }
    admit(std::move(socket));
    do_accept();
  });
}

void AdminConsole::admit(boost::asio::local::stream_protocol::socket socket) {
  const auto open = connections_.open();
  bool full = open.size() >= max_admin_connections;
  if (full) {
    // Connections left open and forgotten must not lock the operator out:
    // the one idle longest makes way.
    std::shared_ptr<AdminConnection> idlest;
    for (const auto& connection : open) {
      if (connection->awaiting_line() && (!idlest || connection->last_activity() < idlest->last_activity())) {
        idlest = connection;
      }
    }
    if (idlest) {
      idlest->close();
      full = false;
    }
  }
  auto connection = std::make_shared<AdminConnection>(std::move(socket), commands_, activity_, idle_time_limit_);
  connections_.add(connection);
  if (full) {
    connection->refuse(
        error_answer("more than " + std::to_string(max_admin_connections) + " admin connections at once"));
  } else {
    connection->start();
  }
}

}  // namespace admin
