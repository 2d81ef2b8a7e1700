// Growing the descriptor table ahead: the table holds what was asked for,
// within the soft limit, and no descriptor is left open by it.

#include "network/descriptor_table.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

// The size of this process's descriptor table, as the kernel reports it.
std::optional<std::size_t> table_size() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("FDSize:", 0) == 0) return static_cast<std::size_t>(std::stoul(line.substr(7)));
  }
  return std::nullopt;
}

std::size_t open_descriptors() {
  std::size_t count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir) != nullptr) ++count;
    ::closedir(dir);
  }
  return count;
}

// Lowers the soft descriptor limit for one test and puts it back.
class SoftLimit {
public:
  explicit SoftLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    ok_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~SoftLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }

private:
  rlimit saved_{};
  bool ok_ = false;
};

}  // namespace

TEST(DescriptorTable, GrowsToWhatIsAskedWithinTheSoftLimitAndLeavesNothingOpen) {
  const auto before = table_size();
  if (!before) GTEST_SKIP() << "no FDSize in /proc/self/status";
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  const std::size_t wanted = *before * 4;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) GTEST_SKIP() << "soft limit below " << wanted;
  const std::size_t open_before = open_descriptors();
  ASSERT_TRUE(network::reserve_descriptors(STDERR_FILENO, wanted));
  EXPECT_GE(table_size().value_or(0), wanted);
  EXPECT_EQ(open_descriptors(), open_before);
  // Asking for what the table holds already changes nothing.
  const std::size_t grown = table_size().value_or(0);
  ASSERT_TRUE(network::reserve_descriptors(STDERR_FILENO, wanted / 2));
  EXPECT_EQ(table_size().value_or(0), grown);
}

TEST(DescriptorTable, StopsAtTheSoftLimitAndFailsWithoutADescriptorToCopy) {
  const auto before = table_size();
  if (!before) GTEST_SKIP() << "no FDSize in /proc/self/status";
  {
    // Far more than the limit allows: grown to the limit, not refused.
    const rlim_t soft = static_cast<rlim_t>(*before * 8);
    const SoftLimit lowered(soft);
    if (!lowered.ok()) GTEST_SKIP() << "the soft limit cannot be set";
    EXPECT_TRUE(network::reserve_descriptors(STDERR_FILENO, static_cast<std::size_t>(soft) * 1000));
    EXPECT_GE(table_size().value_or(0), static_cast<std::size_t>(soft));
  }
  EXPECT_FALSE(network::reserve_descriptors(-1, 64));
}
