// Every test of this executable starts servers that probe the machine-wide
// hosting object, and some create and remove that object. ctest's resource
// lock keeps them apart within one run; this lock keeps them apart from the
// process tests of any other run on the machine (another build directory,
// another tree), for as long as this executable runs one test.
//
// The path differs from the one developers take with flock(1) around a whole
// ctest run: a test under such a wrapper would otherwise wait for itself.

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

constexpr const char* hosting_object_test_lock_path = "/tmp/ombrelin-hosting-object.test.lock";
// Below ctest's own timeout of a test (300 s), so a run that waits too long
// says why instead of being killed.
constexpr auto max_lock_wait = 240s;
constexpr auto lock_retry_interval = 50ms;

class HostingObjectLock : public ::testing::Environment {
public:
  void SetUp() override {
    // Close-on-exec: a server a test leaves behind must not keep holding it.
    fd_ = ::open(hosting_object_test_lock_path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_GE(fd_, 0) << "open " << hosting_object_test_lock_path << ": " << std::strerror(errno);
    const auto deadline = std::chrono::steady_clock::now() + max_lock_wait;
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      ASSERT_TRUE(errno == EWOULDBLOCK || errno == EINTR) << "flock: " << std::strerror(errno);
      ASSERT_LT(std::chrono::steady_clock::now(), deadline)
          << "another run's process tests held " << hosting_object_test_lock_path << " too long";
      std::this_thread::sleep_for(lock_retry_interval);
    }
  }

  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);  // closing the only descriptor releases the lock
    fd_ = -1;
  }

private:
  int fd_ = -1;
};

[[maybe_unused]] ::testing::Environment* const hosting_object_lock =
    ::testing::AddGlobalTestEnvironment(new HostingObjectLock);

// Another open file description of the same file is what another run holds.
TEST(HostingObjectLock, IsHeldWhileATestRuns) {
  const int other = ::open(hosting_object_test_lock_path, O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0) << std::strerror(errno);
  const int result = ::flock(other, LOCK_EX | LOCK_NB);
  const int error = errno;
  ::close(other);
  EXPECT_EQ(result, -1);
  EXPECT_EQ(error, EWOULDBLOCK);
}

}  // namespace
