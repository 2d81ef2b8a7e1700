#include "upgrade/state_mapping.hpp"

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

constexpr unsigned int all_seals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;

// A memory file holding `bytes`, with `seals` added.
int memory_file(const std::string& bytes, unsigned int seals) {
  const int descriptor = memfd_create("state-mapping-test", MFD_ALLOW_SEALING);
  if (descriptor < 0) return -1;
  if (!bytes.empty() && write(descriptor, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    close(descriptor);
    return -1;
  }
  if (seals != 0 && fcntl(descriptor, F_ADD_SEALS, seals) != 0) {
    close(descriptor);
    return -1;
  }
  return descriptor;
}

bool is_open(int descriptor) { return fcntl(descriptor, F_GETFD) >= 0 || errno != EBADF; }

TEST(StateMapping, GivesTheFileAndClosesIt) {
  struct Case {
    const char* name;
    std::string bytes;
    unsigned int seals;
    bool mapped;
  };
  const std::string large(3 * 1024 * 1024 + 17, '\x5a');
  const Case cases[] = {
      {"sealed: mapped in place", std::string("OMBRSTAT\0state", 14), all_seals, true},
      {"sealed and of megabytes", large, all_seals, true},
      {"sealed against writes only: its size could change, so read", "written", F_SEAL_WRITE, false},
      {"not sealed: read", "unsealed state", 0, false},
      {"sealed and empty", "", all_seals, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int descriptor = memory_file(c.bytes, c.seals);
    ASSERT_GE(descriptor, 0) << std::strerror(errno);
    std::string error;
    auto mapping = upgrade::StateMapping::open(descriptor, c.bytes.size() + 1, error);
    ASSERT_TRUE(mapping) << error;
    EXPECT_FALSE(is_open(descriptor));
    EXPECT_EQ(mapping->mapped(), c.mapped);
    EXPECT_EQ(mapping->bytes(), c.bytes);
    // Moved, the bytes go with it, and the one moved from holds none.
    upgrade::StateMapping moved = std::move(*mapping);
    EXPECT_EQ(moved.bytes(), c.bytes);
    EXPECT_TRUE(mapping->bytes().empty());
  }
}

TEST(StateMapping, RefusesAFileOverTheBoundAndClosesIt) {
  for (const unsigned int seals : {all_seals, 0u}) {
    SCOPED_TRACE(seals);
    const int descriptor = memory_file("twelve bytes", seals);
    ASSERT_GE(descriptor, 0) << std::strerror(errno);
    std::string error;
    EXPECT_FALSE(upgrade::StateMapping::open(descriptor, 11, error));
    EXPECT_NE(error.find("more than any state"), std::string::npos) << error;
    EXPECT_FALSE(is_open(descriptor));
  }
}

TEST(StateMapping, RefusesADescriptorThatIsNotOpen) {
  const int descriptor = memory_file("", 0);
  ASSERT_GE(descriptor, 0);
  close(descriptor);
  std::string error;
  EXPECT_FALSE(upgrade::StateMapping::open(descriptor, 100, error));
  EXPECT_NE(error.find("fstat"), std::string::npos) << error;
}

}  // namespace
