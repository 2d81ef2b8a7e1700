#include "tests/support/server_dir.hpp"

#include <fstream>
#include <sstream>

#include <boost/filesystem.hpp>

#include "tests/support/child_process.hpp"

namespace test_support {

namespace {

// "2013-04-05T09:08:07>  " before every message.
constexpr std::size_t stamp_and_separator_bytes = 19 + 3;

}  // namespace

ServerDir::ServerDir(const std::string& extra_members, ReceiveLimits limits) : port_(free_port()) {
  std::ofstream config(path() + "/config.json");
  config << "{\n  \"port\": " << port_;
  if (limits == ReceiveLimits::lifted) config << ",\n  \"receive_limit_1\": 100000000,\n  \"receive_limit_2\": 200000000";
  if (!extra_members.empty()) config << ",\n  " << extra_members;
  config << "\n}\n";
}

std::vector<std::string> ServerDir::log_messages() const {
  namespace fs = boost::filesystem;
  std::vector<std::string> messages;
  boost::system::error_code error;
  for (fs::directory_iterator it(path() + "/log", error), end; !error && it != end; it.increment(error)) {
    std::istringstream text(read_text_file(it->path().string()));
    for (std::string line; std::getline(text, line);) {
      if (line.size() >= stamp_and_separator_bytes) messages.push_back(line.substr(stamp_and_separator_bytes));
    }
  }
  return messages;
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
