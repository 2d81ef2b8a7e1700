#include "tests/support/server_start.hpp"

#include "client/udp.hpp"
#include "tests/support/wait.hpp"

namespace test_support {

namespace {

// How long one status query waits for its answer before the next is sent.
constexpr std::chrono::milliseconds status_query_timeout{200};

}  // namespace

std::unique_ptr<ChildProcess> start_server(const std::string& binary, const std::string& directory,
                                           const std::string& output_path,
                                           const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{binary};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return std::make_unique<ChildProcess>(argv, directory, output_path);
}

bool wait_until_answers(std::uint16_t port, std::chrono::milliseconds timeout) {
  return wait_until(
      [port] { return ombrelin::client::query_status("127.0.0.1", port, status_query_timeout).has_value(); },
      timeout);
}

}  // namespace test_support
