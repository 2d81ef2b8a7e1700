#include "bench/suite/server_under_test.hpp"

#include <signal.h>

#include <sstream>
#include <stdexcept>

#include <boost/asio/io_context.hpp>

#include "tests/support/wait.hpp"

namespace bench {

namespace {

// "2013-04-05T09:08:07>  " before every message.
constexpr std::size_t stamp_and_separator_bytes = 19 + 3;

boost::asio::ip::tcp::endpoint resolve(const std::string& host, std::uint16_t port) {
  boost::asio::io_context context;
  boost::asio::ip::tcp::resolver resolver(context);
  boost::system::error_code error;
  // IPv4 first, as the scenarios' clients have always connected; an IPv6-only host as it resolves.
  auto results = resolver.resolve(boost::asio::ip::tcp::v4(), host, std::to_string(port), error);
  if (error || results.empty()) results = resolver.resolve(host, std::to_string(port), error);
  if (error || results.empty()) throw std::runtime_error("resolve " + host + ": " + error.message());
  return results.begin()->endpoint();
}

}  // namespace

// spawned_ must stay declared before endpoint_: members initialise in declaration order, and the
// endpoint is read from the started server.
ServerUnderTest::ServerUnderTest(const std::string& binary, int capacity, ReceiveLimits limits,
                                 const std::string& extra_members)
    : spawned_(std::make_unique<OmbrelinServer>(binary, capacity, limits, extra_members)),
      endpoint_(spawned_->endpoint()) {}

ServerUnderTest::ServerUnderTest(const Options& options)
    : endpoint_(resolve(options.connect_host, options.connect_port)),
      pid_(options.server_pid),
      log_path_(options.server_log) {}

std::optional<pid_t> ServerUnderTest::pid() const {
  if (spawned_) return spawned_->pid();
  if (pid_ != 0) return pid_;
  return std::nullopt;
}

bool ServerUnderTest::running() {
  if (spawned_) return spawned_->running();
  // Signal 0 delivers nothing and only probes the process. The zero test comes first because
  // kill(0, ...) addresses the caller's own process group.
  return pid_ == 0 || ::kill(pid_, 0) == 0;
}

std::string ServerUnderTest::log_text() const {
  if (spawned_) return spawned_->log_text();
  return log_path_.empty() ? std::string() : test_support::read_text_file(log_path_);
}

std::vector<std::string> ServerUnderTest::error_lines() const {
  if (spawned_) return spawned_->error_lines();
  std::vector<std::string> lines;
  std::istringstream text(log_text());
  for (std::string line; std::getline(text, line);) {
    // The message starts at index 22 (19 + 3); the size test keeps compare() from throwing
    // std::out_of_range on shorter lines.
    if (line.size() > stamp_and_separator_bytes && line.compare(stamp_and_separator_bytes, 7, "ERROR: ") == 0) {
      lines.push_back(line.substr(stamp_and_separator_bytes));
    }
  }
  return lines;
}

std::optional<int> ServerUnderTest::stop() {
  if (!spawned_) return std::nullopt;
  return spawned_->stop();
}

}  // namespace bench
