#include "network/descriptor_table.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

namespace network {

bool reserve_descriptors(int open_descriptor, std::size_t descriptors) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  std::size_t target = descriptors;
  if (limit.rlim_cur != RLIM_INFINITY) target = std::min<std::size_t>(target, static_cast<std::size_t>(limit.rlim_cur));
  target = std::min<std::size_t>(target, static_cast<std::size_t>(std::numeric_limits<int>::max()));
  if (target < 2) return true;
  // The lowest free number at or above target - 1: the table then holds at least target entries.
  const int copy = ::fcntl(open_descriptor, F_DUPFD_CLOEXEC, static_cast<int>(target - 1));
  if (copy < 0) return false;
  ::close(copy);
  return true;
}

}  // namespace network
