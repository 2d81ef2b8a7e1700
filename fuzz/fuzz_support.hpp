#pragma once

// What every fuzz target shares: writing its seeds on request, and keeping the
// log, which the code under test writes to, off the disk.

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/logger.hpp"

namespace fuzz_support {

/// When OMBRELIN_WRITE_SEEDS names a directory, writes `make_seeds()` into it
/// as seed0, seed1, ... and ends the process; otherwise does nothing.
inline void write_seeds_if_asked(const std::function<std::vector<std::string>()>& make_seeds) {
  const char* dir = std::getenv("OMBRELIN_WRITE_SEEDS");
  if (dir == nullptr) return;
  int index = 0;
  for (const std::string& seed : make_seeds()) {
    std::ofstream(std::string(dir) + "/seed" + std::to_string(index++), std::ios::binary) << seed;
  }
  std::exit(0);
}

/// Creates the process-wide log now and points its file at /dev/null: a run
/// of millions of inputs, each logging a line or two, would otherwise fill the
/// disk. Standard output is left to libFuzzer (-close_fd_mask=1 closes it).
inline void silence_log_file() {
  const std::string path = base::Logger::instance().file_path();
  struct stat log_file {};
  if (::stat(path.c_str(), &log_file) != 0) return;
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd < 0) return;
  // The log keeps its file open; find that descriptor and put /dev/null under it.
  if (DIR* fds = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(fds)) {
      const int fd = std::atoi(entry->d_name);
      struct stat open_file {};
      if (fd > 2 && fd != null_fd && ::fstat(fd, &open_file) == 0 && open_file.st_ino == log_file.st_ino &&
          open_file.st_dev == log_file.st_dev) {
        ::dup2(null_fd, fd);
      }
    }
    ::closedir(fds);
  }
  ::close(null_fd);
  ::unlink(path.c_str());
}

}  // namespace fuzz_support
