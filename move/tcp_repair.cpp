#include "move/tcp_repair.hpp"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace move {

namespace {

/// The most bytes one write into a repair queue offers the kernel; a write
/// it cannot allocate (ENOMEM) is tried again with half as many.
constexpr std::size_t max_queue_chunk_bytes = 256 * 1024;
/// The smallest chunk tried before a queue write is given up.
constexpr std::size_t min_queue_chunk_bytes = 4096;
/// Room beyond a queue's own bytes that the kernel's accounting of its
/// buffers (headers, page fragments) takes, as a factor and a constant.
constexpr std::size_t buffer_overhead_factor = 2;
constexpr std::size_t buffer_overhead_bytes = 64 * 1024;

[[noreturn]] void fail(const std::string& step) { throw RepairError(step + ": " + std::strerror(errno)); }

void set_int(int fd, int level, int option, int value, const char* name) {
  if (::setsockopt(fd, level, option, &value, sizeof value) != 0) fail(name);
}

int get_int(int fd, int level, int option, const char* name) {
  int value = 0;
  socklen_t length = sizeof value;
  if (::getsockopt(fd, level, option, &value, &length) != 0) fail(name);
  return value;
}

int ioctl_int(int fd, unsigned long request, const char* name) {
  int value = 0;
  if (::ioctl(fd, request, &value) != 0) fail(name);
  return value;
}

tcp_info read_info(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) fail("TCP_INFO");
  return info;
}

void refuse_unless_established(const tcp_info& info) {
  if (info.tcpi_state == TCP_ESTABLISHED) return;
  throw RepairError("only an ESTABLISHED connection can be carried (TCP state " +
                    std::to_string(static_cast<int>(info.tcpi_state)) + ")");
}

Endpoint endpoint_of(const sockaddr_storage& address) {
  Endpoint endpoint;
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    endpoint.ip_version = 4;
    std::memcpy(endpoint.address.data(), &in.sin_addr, 4);
    endpoint.port = ntohs(in.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    endpoint.ip_version = 6;
    std::memcpy(endpoint.address.data(), &in6.sin6_addr, 16);
    endpoint.port = ntohs(in6.sin6_port);
  } else {
    throw RepairError("not an IPv4 or IPv6 socket");
  }
  return endpoint;
}

socklen_t sockaddr_of(const Endpoint& endpoint, sockaddr_storage& address) {
  std::memset(&address, 0, sizeof address);
  if (endpoint.ip_version == 4) {
    auto& in = reinterpret_cast<sockaddr_in&>(address);
    in.sin_family = AF_INET;
    std::memcpy(&in.sin_addr, endpoint.address.data(), 4);
    in.sin_port = htons(endpoint.port);
    return sizeof in;
  }
  if (endpoint.ip_version == 6) {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
    in6.sin6_family = AF_INET6;
    std::memcpy(&in6.sin6_addr, endpoint.address.data(), 16);
    in6.sin6_port = htons(endpoint.port);
    return sizeof in6;
  }
  throw RepairError("image with IP version " + std::to_string(endpoint.ip_version));
}

void select_queue(int fd, int queue) { set_int(fd, IPPROTO_TCP, TCP_REPAIR_QUEUE, queue, "TCP_REPAIR_QUEUE"); }

std::uint32_t queue_sequence(int fd, int queue) {
  select_queue(fd, queue);
  return static_cast<std::uint32_t>(get_int(fd, IPPROTO_TCP, TCP_QUEUE_SEQ, "TCP_QUEUE_SEQ"));
}

void set_queue_sequence(int fd, int queue, std::uint32_t sequence) {
  select_queue(fd, queue);
  set_int(fd, IPPROTO_TCP, TCP_QUEUE_SEQ, static_cast<int>(sequence), "TCP_QUEUE_SEQ");
}

// The whole selected queue, which the kernel copies in one peek. One byte of
// room more shows a queue that grew past what the ioctl said.
std::vector<std::uint8_t> peek_queue(int fd, int queue, std::size_t expected, const char* name) {
  select_queue(fd, queue);
  std::vector<std::uint8_t> bytes(expected + 1);
  if (expected == 0) return {};
  const ssize_t got = ::recv(fd, bytes.data(), bytes.size(), MSG_PEEK | MSG_DONTWAIT);
  if (got < 0) fail(std::string("peek of the ") + name);
  if (static_cast<std::size_t>(got) != expected) {
    throw RepairError(std::string("the ") + name + " holds " + std::to_string(expected) + " bytes but " +
                      std::to_string(got) + " were read");
  }
  bytes.resize(expected);
  return bytes;
}

void write_queue(int fd, int queue, const std::uint8_t* data, std::size_t size, const char* name) {
  if (size == 0) return;
  select_queue(fd, queue);
  std::size_t chunk = max_queue_chunk_bytes;
  std::size_t done = 0;
  while (done < size) {
    const ssize_t put = ::send(fd, data + done, std::min(chunk, size - done), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (put > 0) {
      done += static_cast<std::size_t>(put);
    } else if (put < 0 && errno == ENOMEM && chunk > min_queue_chunk_bytes) {
      chunk /= 2;
    } else if (put < 0 && errno == EINTR) {
      continue;
    } else {
      if (put == 0) errno = EIO;
      fail(std::string("writing the ") + name + " (" + std::to_string(done) + " of " + std::to_string(size) +
           " bytes)");
    }
  }
}

// Sets a buffer to `bytes` as read back, or to what `queued` needs when that
// is more. SO_*BUFFORCE takes half the size it sets and passes the
// administrator's caps, which the old host's value had already met.
void size_buffer(int fd, int force_option, int read_option, std::int32_t bytes, std::size_t queued,
                 const char* name) {
  const std::size_t needed = queued * buffer_overhead_factor + buffer_overhead_bytes;
  std::size_t target = bytes > 0 ? static_cast<std::size_t>(bytes) : 0;
  if (queued > 0) target = std::max(target, needed);
  if (target == 0) return;
  const int current = get_int(fd, SOL_SOCKET, read_option, name);
  if (bytes <= 0 && static_cast<std::size_t>(current) >= needed) return;
  if (static_cast<std::size_t>(current) == target) return;
  set_int(fd, SOL_SOCKET, force_option, static_cast<int>(std::min<std::size_t>(target / 2, 1u << 30)), name);
}

// The socket options that are not TCP state, which leaving repair mode (or
// never having been the socket) loses.
void set_plain_options(int fd, const ConnectionImage& image) {
  set_int(fd, SOL_SOCKET, SO_REUSEADDR, image.reuse_address ? 1 : 0, "SO_REUSEADDR");
  set_int(fd, IPPROTO_TCP, TCP_NODELAY, image.no_delay ? 1 : 0, "TCP_NODELAY");
  if (image.keepalive_idle_seconds > 0) {
    set_int(fd, IPPROTO_TCP, TCP_KEEPIDLE, image.keepalive_idle_seconds, "TCP_KEEPIDLE");
  }
  if (image.keepalive_interval_seconds > 0) {
    set_int(fd, IPPROTO_TCP, TCP_KEEPINTVL, image.keepalive_interval_seconds, "TCP_KEEPINTVL");
  }
  if (image.keepalive_probes > 0) set_int(fd, IPPROTO_TCP, TCP_KEEPCNT, image.keepalive_probes, "TCP_KEEPCNT");
  set_int(fd, SOL_SOCKET, SO_KEEPALIVE, image.keepalive ? 1 : 0, "SO_KEEPALIVE");
  set_int(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(image.user_timeout_ms), "TCP_USER_TIMEOUT");
}

// The socket options that are not TCP state, as the socket has them now.
ConnectionImage read_plain_options(int fd) {
  ConnectionImage image;
  image.no_delay = get_int(fd, IPPROTO_TCP, TCP_NODELAY, "TCP_NODELAY") != 0;
  image.keepalive = get_int(fd, SOL_SOCKET, SO_KEEPALIVE, "SO_KEEPALIVE") != 0;
  image.keepalive_idle_seconds = get_int(fd, IPPROTO_TCP, TCP_KEEPIDLE, "TCP_KEEPIDLE");
  image.keepalive_interval_seconds = get_int(fd, IPPROTO_TCP, TCP_KEEPINTVL, "TCP_KEEPINTVL");
  image.keepalive_probes = get_int(fd, IPPROTO_TCP, TCP_KEEPCNT, "TCP_KEEPCNT");
  image.user_timeout_ms = static_cast<std::uint32_t>(get_int(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, "TCP_USER_TIMEOUT"));
  image.reuse_address = get_int(fd, SOL_SOCKET, SO_REUSEADDR, "SO_REUSEADDR") != 0;
  image.send_buffer_bytes = get_int(fd, SOL_SOCKET, SO_SNDBUF, "SO_SNDBUF");
  image.receive_buffer_bytes = get_int(fd, SOL_SOCKET, SO_RCVBUF, "SO_RCVBUF");
  return image;
}

// Closes a descriptor unless released: a restore that fails leaves nothing open.
class FdGuard {
public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int release() { return std::exchange(fd_, -1); }

private:
  int fd_;
};

}  // namespace

ConnectionImage TcpRepair::checkpoint(int fd) {
  refuse_unless_established(read_info(fd));
  // Read before repair mode, which forces address reuse on the socket.
  ConnectionImage image = read_plain_options(fd);
  set_int(fd, IPPROTO_TCP, TCP_REPAIR, TCP_REPAIR_ON, "TCP_REPAIR");
  try {
    // In repair mode the connection no longer changes state, so this reading holds.
    const tcp_info info = read_info(fd);
    refuse_unless_established(info);
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) fail("getsockname");
    image.local = endpoint_of(address);
    length = sizeof address;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) fail("getpeername");
    image.peer = endpoint_of(address);

    image.sack = (info.tcpi_options & TCPI_OPT_SACK) != 0;
    image.timestamps = (info.tcpi_options & TCPI_OPT_TIMESTAMPS) != 0;
    image.window_scaling = (info.tcpi_options & TCPI_OPT_WSCALE) != 0;
    image.send_window_scale = info.tcpi_snd_wscale;
    image.receive_window_scale = info.tcpi_rcv_wscale;
    // In repair mode TCP_MAXSEG reads the MSS clamp agreed at the handshake.
    image.mss = static_cast<std::uint32_t>(get_int(fd, IPPROTO_TCP, TCP_MAXSEG, "TCP_MAXSEG"));
    image.timestamp = static_cast<std::uint32_t>(get_int(fd, IPPROTO_TCP, TCP_TIMESTAMP, "TCP_TIMESTAMP"));

    const int queued = ioctl_int(fd, SIOCOUTQ, "SIOCOUTQ");      // write_seq - snd_una
    const int unsent = ioctl_int(fd, SIOCOUTQNSD, "SIOCOUTQNSD");  // write_seq - snd_nxt
    const int unread = ioctl_int(fd, SIOCINQ, "SIOCINQ");          // rcv_nxt - copied_seq
    if (queued < 0 || unsent < 0 || unread < 0 || unsent > queued) throw RepairError("inconsistent queue sizes");

    image.send_sequence = queue_sequence(fd, TCP_SEND_QUEUE);
    auto send_queue = peek_queue(fd, TCP_SEND_QUEUE, static_cast<std::size_t>(queued), "send queue");
    const auto sent = send_queue.size() - static_cast<std::size_t>(unsent);
    image.unsent.assign(send_queue.begin() + static_cast<std::ptrdiff_t>(sent), send_queue.end());
    send_queue.resize(sent);
    image.unacknowledged = std::move(send_queue);
    image.receive_sequence = queue_sequence(fd, TCP_RECV_QUEUE);
    image.receive_queue = peek_queue(fd, TCP_RECV_QUEUE, static_cast<std::size_t>(unread), "receive queue");
    select_queue(fd, TCP_NO_QUEUE);

    tcp_repair_window window{};
    length = sizeof window;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_REPAIR_WINDOW, &window, &length) != 0) fail("TCP_REPAIR_WINDOW");
    image.send_window_update_sequence = window.snd_wl1;
    image.send_window = window.snd_wnd;
    image.max_window = window.max_window;
    image.receive_window = window.rcv_wnd;
    image.receive_window_update = window.rcv_wup;

    return image;
  } catch (...) {
    int off = TCP_REPAIR_OFF_NO_WP;
    ::setsockopt(fd, IPPROTO_TCP, TCP_REPAIR, &off, sizeof off);
    int reuse = image.reuse_address ? 1 : 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    throw;
  }
}

int TcpRepair::restore(const ConnectionImage& image) {
  sockaddr_storage local{};
  sockaddr_storage peer{};
  const socklen_t local_length = sockaddr_of(image.local, local);
  const socklen_t peer_length = sockaddr_of(image.peer, peer);
  if (image.local.ip_version != image.peer.ip_version) throw RepairError("image with mixed IP versions");
  const int fd = ::socket(image.local.ip_version == 4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  FdGuard owner(fd);
  set_int(fd, IPPROTO_TCP, TCP_REPAIR, TCP_REPAIR_ON, "TCP_REPAIR");

  // The sequence numbers go in while the socket is closed: the queues'
  // bytes written below move them on to where the old socket stood.
  const auto queued = image.unacknowledged.size() + image.unsent.size();
  set_queue_sequence(fd, TCP_RECV_QUEUE,
                     image.receive_sequence - static_cast<std::uint32_t>(image.receive_queue.size()));
  set_queue_sequence(fd, TCP_SEND_QUEUE, image.send_sequence - static_cast<std::uint32_t>(queued));
  select_queue(fd, TCP_NO_QUEUE);
  size_buffer(fd, SO_SNDBUFFORCE, SO_SNDBUF, image.send_buffer_bytes, queued, "SO_SNDBUFFORCE");
  size_buffer(fd, SO_RCVBUFFORCE, SO_RCVBUF, image.receive_buffer_bytes, image.receive_queue.size(),
              "SO_RCVBUFFORCE");

  // In repair mode bind takes the port beside a listener, and connect
  // sends no SYN: the socket is ESTABLISHED at once.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), local_length) != 0) fail("bind");
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&peer), peer_length) != 0) fail("connect");

  // The handshake's options are taken only now, before any data.
  std::vector<tcp_repair_opt> options;
  if (image.sack) options.push_back({TCPOPT_SACK_PERMITTED, 0});
  if (image.window_scaling) {
    options.push_back({TCPOPT_WINDOW, static_cast<std::uint32_t>(image.send_window_scale) |
                                          static_cast<std::uint32_t>(image.receive_window_scale) << 16});
  }
  if (image.timestamps) options.push_back({TCPOPT_TIMESTAMP, 0});
  options.push_back({TCPOPT_MAXSEG, image.mss});
  if (::setsockopt(fd, IPPROTO_TCP, TCP_REPAIR_OPTIONS, options.data(),
                   static_cast<socklen_t>(options.size() * sizeof(tcp_repair_opt))) != 0) {
    fail("TCP_REPAIR_OPTIONS");
  }
  // A new socket's timestamp clock starts from this host's clock with no
  // offset: a TSval that jumped back would fail the peer's PAWS check and
  // every segment from here would be dropped without a word.
  if (image.timestamps) {
    set_int(fd, IPPROTO_TCP, TCP_TIMESTAMP, static_cast<int>(image.timestamp), "TCP_TIMESTAMP");
  }

  // Unread bytes back into the receive queue; the sent part of the send
  // queue counts as sent and is not sent again now; the never-sent part
  // waits for leave_repair.
  write_queue(fd, TCP_RECV_QUEUE, image.receive_queue.data(), image.receive_queue.size(), "receive queue");
  write_queue(fd, TCP_SEND_QUEUE, image.unacknowledged.data(), image.unacknowledged.size(), "send queue");
  select_queue(fd, TCP_NO_QUEUE);

  // The windows last: the kernel checks them against the queues' sequence numbers.
  tcp_repair_window window{};
  window.snd_wl1 = image.send_window_update_sequence;
  window.snd_wnd = image.send_window;
  window.max_window = image.max_window;
  window.rcv_wnd = image.receive_window;
  window.rcv_wup = image.receive_window_update;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_REPAIR_WINDOW, &window, sizeof window) != 0) fail("TCP_REPAIR_WINDOW");
  return owner.release();
}

std::size_t TcpRepair::leave_repair(int fd, const ConnectionImage& image) {
  set_int(fd, IPPROTO_TCP, TCP_REPAIR, TCP_REPAIR_OFF, "TCP_REPAIR");
  set_plain_options(fd, image);
  std::size_t done = 0;
  while (done < image.unsent.size()) {
    const ssize_t put = ::send(fd, image.unsent.data() + done, image.unsent.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (put > 0) {
      done += static_cast<std::size_t>(put);
    } else if (put < 0 && errno == EINTR) {
      continue;
    } else if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    } else {
      if (put == 0) errno = EIO;
      fail("sending the never-sent bytes");
    }
  }
  return done;
}

void TcpRepair::resume(int fd, const ConnectionImage& image) {
  set_int(fd, IPPROTO_TCP, TCP_REPAIR, TCP_REPAIR_OFF, "TCP_REPAIR");
  // Leaving repair mode clears the socket's address reuse along with the
  // reuse that repair mode forced.
  set_int(fd, SOL_SOCKET, SO_REUSEADDR, image.reuse_address ? 1 : 0, "SO_REUSEADDR");
}

}  // namespace move
