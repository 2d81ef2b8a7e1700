#include "move/repair_capability.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace move {

std::string RepairCapability::unavailable_reason() {
  // A socket that was never connected may enter repair mode: the kernel
  // checks the capability and nothing else.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  int on = TCP_REPAIR_ON;
  std::string reason;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_REPAIR, &on, sizeof on) != 0) {
    const int error = errno;
    if (error == EPERM) {
      reason = "TCP_REPAIR: not permitted: the process lacks CAP_NET_ADMIN in this network namespace";
    } else if (error == ENOPROTOOPT) {
      reason = "TCP_REPAIR: this kernel does not have it";
    } else {
      reason = std::string("TCP_REPAIR: ") + std::strerror(error);
    }
  }
  ::close(fd);
  return reason;
}

}  // namespace move
