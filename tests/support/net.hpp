#pragma once

#include <cstdint>
#include <string>

namespace test_support {

/// A port that is free for TCP on 127.0.0.1 and for UDP on every address
/// right now, as a server binding both needs it.
std::uint16_t free_port();

/// A new empty directory under the system's temporary directory; removed by the destructor.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

private:
  std::string path_;
};

}  // namespace test_support
