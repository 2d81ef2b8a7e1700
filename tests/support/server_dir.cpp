#include "tests/support/server_dir.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <boost/filesystem.hpp>

#include "tests/support/wait.hpp"

namespace test_support {

namespace {

// "2013-04-05T09:08:07>  " before every message.
constexpr std::size_t stamp_and_separator_bytes = 19 + 3;
/// Receive limits of the tests: an RSA key and more in the first second pass.
constexpr const char* lifted_limits = "\"receive_limit_1\": 100000000,\n  \"receive_limit_2\": 200000000";
/// Receive limits of the benchmarks: no rate reaches them (the settings are signed 32-bit).
constexpr const char* unreachable_limits = "\"receive_limit_1\": 2000000000,\n  \"receive_limit_2\": 2000000000";

std::vector<std::string> log_files(const std::string& directory) {
  namespace fs = boost::filesystem;
  std::vector<std::string> files;
  boost::system::error_code error;
  for (fs::directory_iterator it(directory + "/log", error), end; !error && it != end; it.increment(error)) {
    files.push_back(it->path().string());
  }
  // Rotated files are named by their start, so the name's order is the time's.
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

ServerDir::ServerDir(const std::string& extra_members, ReceiveLimits limits) : port_(free_port()) {
  std::ofstream config(path() + "/config.json");
  config << "{\n  \"port\": " << port_;
  if (limits == ReceiveLimits::lifted) config << ",\n  " << lifted_limits;
  if (limits == ReceiveLimits::unreachable) config << ",\n  " << unreachable_limits;
  if (!extra_members.empty()) config << ",\n  " << extra_members;
  config << "\n}\n";
}

std::vector<std::string> ServerDir::log_messages() const {
  std::vector<std::string> messages;
  for (const auto& file : log_files(path())) {
    std::istringstream text(read_text_file(file));
    for (std::string line; std::getline(text, line);) {
      if (line.size() >= stamp_and_separator_bytes) messages.push_back(line.substr(stamp_and_separator_bytes));
    }
  }
  return messages;
}

std::string ServerDir::log_text() const {
  std::string text;
  for (const auto& file : log_files(path())) text += read_text_file(file);
  return text;
}

bool ServerDir::wait_for_log(const std::string& message, std::chrono::milliseconds timeout) const {
  return wait_until(
      [&] {
        for (const auto& seen : log_messages()) {
          if (seen == message) return true;
        }
        return false;
      },
      timeout);
}

}  // namespace test_support
