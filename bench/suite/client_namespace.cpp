#include "bench/suite/client_namespace.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "bench/suite/worker_pool.hpp"
#include "tests/support/system_command.hpp"

namespace bench {

namespace {

/// The pairs' addresses come from 10.213.0.0/16, one /30 each.
constexpr std::uint32_t pair_block = (10u << 24) | (213u << 16);
constexpr std::uint32_t pairs_in_block = 1u << 14;
/// Subnets tried before giving up on finding one no interface or route uses.
constexpr int subnet_attempts = 32;
constexpr int cleanup_signals[] = {SIGINT, SIGTERM, SIGHUP};

std::atomic<unsigned> namespaces_made{0};

/// The `ip` program: on PATH or where Debian puts it.
std::string find_ip() { return test_support::find_system_program("ip"); }

/// Runs `ip` with `arguments`; its exit status (-1: it could not be run),
/// and what it printed on either stream in `output`.
int run_ip(const std::string& ip, const std::vector<std::string>& arguments, std::string& output) {
  return test_support::run_system_command(ip, arguments, output);
}

struct Prefix {
  std::uint32_t network = 0;
  unsigned length = 32;
};

bool overlap(const Prefix& a, const Prefix& b) {
  const unsigned length = std::min(a.length, b.length);
  const std::uint32_t mask = length == 0 ? 0 : ~std::uint32_t{0} << (32 - length);
  return (a.network & mask) == (b.network & mask);
}

/// Every "A.B.C.D" or "A.B.C.D/N" word of `text`, as prefixes.
std::vector<Prefix> prefixes_in(const std::string& text) {
  std::vector<Prefix> found;
  std::stringstream stream(text);
  for (std::string word; stream >> word;) {
    const auto slash = word.find('/');
    boost::system::error_code error;
    const auto address = boost::asio::ip::make_address_v4(word.substr(0, slash), error);
    if (error) continue;
    Prefix prefix{address.to_uint(), 32};
    if (slash != std::string::npos) {
      const int length = std::atoi(word.c_str() + slash + 1);
      if (length < 0 || length > 32) continue;
      prefix.length = static_cast<unsigned>(length);
    }
    found.push_back(prefix);
  }
  return found;
}

// What a fatal signal runs while a namespace exists: fixed buffers made
// beforehand, since the handler may only fork, exec and wait.
struct CleanupCommand {
  std::array<std::array<char, 256>, 5> words{};
  std::array<char*, 6> argv{};
  void set(const std::vector<std::string>& command) {
    argv.fill(nullptr);
    for (std::size_t i = 0; i < command.size() && i < words.size(); ++i) {
      std::strncpy(words[i].data(), command[i].c_str(), words[i].size() - 1);
      argv[i] = words[i].data();
    }
  }
};
CleanupCommand remove_link_command;
CleanupCommand remove_namespace_command;
volatile sig_atomic_t cleanup_armed = 0;
struct sigaction previous_actions[std::size(cleanup_signals)];

void run_in_handler(CleanupCommand& command) {
  const pid_t child = ::fork();
  if (child == 0) {
    const int null_fd = ::open("/dev/null", O_WRONLY);
    if (null_fd >= 0) {
      ::dup2(null_fd, STDOUT_FILENO);
      ::dup2(null_fd, STDERR_FILENO);
    }
    char* no_environment[] = {nullptr};
    ::execve(command.argv[0], command.argv.data(), no_environment);
    ::_exit(127);
  }
  if (child > 0) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

void on_fatal_signal(int signal_number) {
  if (cleanup_armed) {
    cleanup_armed = 0;
    run_in_handler(remove_link_command);
    run_in_handler(remove_namespace_command);
  }
  // The signal then does what it would have done without us.
  for (std::size_t i = 0; i < std::size(cleanup_signals); ++i) {
    if (cleanup_signals[i] == signal_number) ::sigaction(signal_number, &previous_actions[i], nullptr);
  }
  ::raise(signal_number);
}

void arm_cleanup(const std::string& ip, const std::string& host_link, const std::string& name) {
  remove_link_command.set({ip, "link", "del", host_link});
  remove_namespace_command.set({ip, "netns", "del", name});
  cleanup_armed = 1;
  struct sigaction action {};
  action.sa_handler = on_fatal_signal;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < std::size(cleanup_signals); ++i) {
    ::sigaction(cleanup_signals[i], &action, &previous_actions[i]);
  }
}

void disarm_cleanup() {
  for (std::size_t i = 0; i < std::size(cleanup_signals); ++i) {
    ::sigaction(cleanup_signals[i], &previous_actions[i], nullptr);
  }
  cleanup_armed = 0;
}

}  // namespace

std::string ClientNamespace::unavailable_reason() {
  if (::geteuid() != 0) return "not running as root";
  if (find_ip().empty()) return "no `ip` command";
  return "";
}

ClientNamespace::ClientNamespace(WorkerPool& pool) : pool_(pool) {
  const std::string reason = unavailable_reason();
  if (!reason.empty()) throw std::runtime_error("no network namespace: " + reason);
  const std::string ip = find_ip();
  const unsigned count = namespaces_made++;
  const std::string id = std::to_string(::getpid()) + "n" + std::to_string(count);
  name_ = "ombrelin-bench-" + id;
  // Interface names have at most 15 characters: "ob" + pid + "n" + count + end.
  host_link_ = "ob" + id + "h";
  client_link_ = "ob" + id + "c";
  if (host_link_.size() > 15) {
    host_link_ = "ob" + std::to_string(count) + "h" + std::to_string(::getpid() % 100000);
    client_link_ = "ob" + std::to_string(count) + "c" + std::to_string(::getpid() % 100000);
  }

  std::string output;
  std::string in_use;
  if (run_ip(ip, {"-4", "-o", "addr", "show"}, output) == 0) in_use += output;
  if (run_ip(ip, {"-4", "route", "show", "table", "all"}, output) == 0) in_use += " " + output;
  const auto used = prefixes_in(in_use);
  bool chosen = false;
  for (int attempt = 0; attempt < subnet_attempts && !chosen; ++attempt) {
    const std::uint32_t index = (static_cast<std::uint32_t>(::getpid()) * 31u + count * 7u +
                                 static_cast<std::uint32_t>(attempt) * 4099u) % pairs_in_block;
    const Prefix candidate{pair_block + index * 4, 30};
    bool clash = false;
    for (const auto& prefix : used) clash = clash || overlap(prefix, candidate);
    if (clash) continue;
    server_address_ = boost::asio::ip::address_v4(candidate.network + 1);
    client_address_ = boost::asio::ip::address_v4(candidate.network + 2);
    chosen = true;
  }
  if (!chosen) throw std::runtime_error("no free /30 in 10.213.0.0/16 for the veth pair");

  const std::string server_cidr = server_address_.to_string() + "/30";
  const std::string client_cidr = client_address_.to_string() + "/30";
  const std::vector<std::vector<std::string>> steps = {
      {"netns", "add", name_},
      {"link", "add", host_link_, "type", "veth", "peer", "name", client_link_, "netns", name_},
      {"addr", "add", server_cidr, "dev", host_link_},
      {"link", "set", host_link_, "up"},
      {"-n", name_, "addr", "add", client_cidr, "dev", client_link_},
      {"-n", name_, "link", "set", client_link_, "up"},
      {"-n", name_, "link", "set", "lo", "up"},
  };
  arm_cleanup(ip, host_link_, name_);
  for (const auto& step : steps) {
    if (run_ip(ip, step, output) != 0) {
      std::string command = "ip";
      for (const auto& word : step) command += " " + word;
      remove();
      throw std::runtime_error(command + " failed: " + output);
    }
  }

  home_fd_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  namespace_fd_ = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
  if (home_fd_ < 0 || namespace_fd_ < 0) {
    const std::string what = std::strerror(errno);
    remove();
    throw std::runtime_error("open the network namespaces: " + what);
  }
  std::atomic<int> failed{0};
  threads_inside_ = true;
  const bool all_ran = pool_.run_on_each([&](std::size_t) {
    if (::setns(namespace_fd_, CLONE_NEWNET) != 0) failed = errno;
  });
  if (!all_ran || failed != 0) {
    const std::string what = all_ran ? std::strerror(failed) : "a worker did not answer";
    remove();
    throw std::runtime_error("setns into " + name_ + ": " + what);
  }
}

ClientNamespace::~ClientNamespace() { remove(); }

void ClientNamespace::remove() {
  if (threads_inside_ && home_fd_ >= 0) {
    pool_.run_on_each([this](std::size_t) { ::setns(home_fd_, CLONE_NEWNET); });
  }
  threads_inside_ = false;
  if (namespace_fd_ >= 0) ::close(namespace_fd_);
  if (home_fd_ >= 0) ::close(home_fd_);
  namespace_fd_ = home_fd_ = -1;
  const std::string ip = find_ip();
  std::string ignored;
  // Removing one end removes both; the namespace goes once nothing is in it.
  run_ip(ip, {"link", "del", host_link_}, ignored);
  run_ip(ip, {"netns", "del", name_}, ignored);
  disarm_cleanup();
}

boost::asio::ip::tcp::endpoint client_endpoint(const boost::asio::ip::tcp::endpoint& loopback,
                                               const ClientNamespace* clients) {
  if (!clients) return loopback;
  return {clients->server_address(), loopback.port()};
}

void with_client_namespace(const Options& options, WorkerPool& pool, const std::string& scenario,
                           std::vector<Row>& rows, const std::function<void(const ClientNamespace&)>& rows_of) {
  if (!options.netns) return;
  std::string why_not = options.connected() ? "a running server (--connect) is not moved behind a veth pair"
                                            : ClientNamespace::unavailable_reason();
  std::unique_ptr<ClientNamespace> clients;
  if (why_not.empty()) {
    try {
      clients = std::make_unique<ClientNamespace>(pool);
    } catch (const std::runtime_error& error) {
      why_not = error.what();
    }
  }
  if (!clients) {
    Row row;
    row.scenario = scenario;
    row.setting = "clients in another network namespace, over a veth pair";
    row.figure = "skipped: " + why_not;
    rows.push_back(row);
    return;
  }
  rows_of(*clients);
}

}  // namespace bench
