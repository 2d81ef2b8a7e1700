#include "base/shared_memory_probe.hpp"

#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// A name of this process's own, so the test never meets a real hosting client
// nor the tests that create the hosting object itself.
std::string own_name(const char* what) {
  return std::string("/ombrelin-probe-test-") + what + "-" + std::to_string(::getpid());
}

TEST(SharedMemoryProbe, SeesAnObjectOnlyWhileItExists) {
  const std::string name = own_name("exists");
  EXPECT_FALSE(base::shared_memory_object_exists(name));

  const int fd = ::shm_open(name.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // Nothing needs to hold it open: the name alone counts.
  EXPECT_TRUE(base::shared_memory_object_exists(name));
  EXPECT_TRUE(base::shared_memory_object_exists(name)) << "the probe must not remove it";

  ::shm_unlink(name.c_str());
  EXPECT_FALSE(base::shared_memory_object_exists(name));
}

TEST(SharedMemoryProbe, AnObjectItMayNotReadCountsAsGone) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may open anything";
  const std::string name = own_name("unreadable");
  const int fd = ::shm_open(name.c_str(), O_CREAT | O_EXCL | O_RDWR, 0200);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_FALSE(base::shared_memory_object_exists(name));
  ::shm_unlink(name.c_str());
}

TEST(SharedMemoryProbe, BadNamesAreNotThereRatherThanErrors) {
  EXPECT_FALSE(base::shared_memory_object_exists(""));
  EXPECT_FALSE(base::shared_memory_object_exists("a/b/c"));
  EXPECT_FALSE(base::shared_memory_object_exists(std::string(5000, 'x')));
}

TEST(SharedMemoryProbe, HostingObjectName) {
  EXPECT_STREQ(base::hosting_client_object_name, "KAV_SERVER_WITH_CLIENT");
}

}  // namespace
