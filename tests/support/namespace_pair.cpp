#include "tests/support/namespace_pair.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "tests/support/system_command.hpp"

namespace test_support {

namespace {

constexpr const char* name_prefix = "ombrelin-test-";
constexpr const char* table = "ombrelin_link";

std::atomic<unsigned> pairs_made{0};

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

}  // namespace

void remove_stale_test_namespaces(const std::string& ip) {
  std::string output;
  if (run_system_command(ip, {"netns", "list"}, output) != 0) return;
  std::stringstream lines(output);
  for (std::string name; lines >> name;) {
    if (name.rfind(name_prefix, 0) != 0) continue;
    const long pid = std::atol(name.c_str() + std::strlen(name_prefix));
    if (pid <= 0 || pid == static_cast<long>(::getpid())) continue;
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    std::string ignored;
    run_system_command(ip, {"netns", "del", name}, ignored);
  }
}

std::string NamespacePair::unavailable_reason() {
  if (::geteuid() != 0) return "not running as root";
  if (find_system_program("ip").empty()) return "no `ip` command";
  if (find_system_program("nft").empty()) return "no `nft` command (Debian package nftables)";
  return "";
}

NamespacePair::NamespacePair() {
  const std::string reason = unavailable_reason();
  if (!reason.empty()) throw std::runtime_error("no network namespaces: " + reason);
  ip_ = find_system_program("ip");
  nft_ = find_system_program("nft");
  remove_stale_test_namespaces(ip_);
  const std::string id = std::to_string(::getpid()) + "-" + std::to_string(pairs_made++);
  server_ = name_prefix + id + "-server";
  client_ = name_prefix + id + "-client";
  // The pair is made inside the namespaces, so its names clash with nobody's.
  const std::string chain_in = "{ type filter hook input priority 0; policy accept; }";
  const std::string chain_out = "{ type filter hook output priority 0; policy accept; }";
  const std::vector<std::vector<std::string>> steps = {
      {ip_, "netns", "add", server_},
      {ip_, "netns", "add", client_},
      {ip_, "-n", server_, "link", "add", "veth-server", "type", "veth", "peer", "name", "veth-client", "netns",
       client_},
      {ip_, "-n", server_, "addr", "add", std::string(server_address()) + "/30", "dev", "veth-server"},
      {ip_, "-n", client_, "addr", "add", std::string(client_address()) + "/30", "dev", "veth-client"},
      {ip_, "-n", server_, "link", "set", "veth-server", "up"},
      {ip_, "-n", client_, "link", "set", "veth-client", "up"},
      {ip_, "-n", server_, "link", "set", "lo", "up"},
      {ip_, "-n", client_, "link", "set", "lo", "up"},
      {ip_, "netns", "exec", client_, nft_, "add", "table", "inet", table},
      {ip_, "netns", "exec", client_, nft_, "add", "chain", "inet", table, "in", chain_in},
      {ip_, "netns", "exec", client_, nft_, "add", "chain", "inet", table, "out", chain_out},
  };
  for (const auto& step : steps) {
    std::string output;
    if (run_system_command(step[0], {step.begin() + 1, step.end()}, output) != 0) {
      remove();
      throw std::runtime_error(joined(step) + " failed: " + output);
    }
    if (step.size() > 6 && step[6] == "table") table_made_ = true;
  }
}

NamespacePair::~NamespacePair() { remove(); }

void NamespacePair::remove() {
  std::string ignored;
  if (table_made_) run_system_command(ip_, {"netns", "exec", client_, nft_, "delete", "table", "inet", table}, ignored);
  table_made_ = false;
  // The pair goes with the namespaces it is in.
  run_system_command(ip_, {"netns", "del", client_}, ignored);
  run_system_command(ip_, {"netns", "del", server_}, ignored);
}

void NamespacePair::set_rule(const std::string& rule) {
  for (const char* chain : {"in", "out"}) {
    std::vector<std::vector<std::string>> steps = {
        {"netns", "exec", client_, nft_, "flush", "chain", "inet", table, chain}};
    if (!rule.empty()) {
      std::vector<std::string> add = {"netns", "exec", client_, nft_, "add", "rule", "inet", table, chain};
      std::stringstream words(rule);
      for (std::string word; words >> word;) add.push_back(word);
      steps.push_back(add);
    }
    for (const auto& step : steps) {
      std::string output;
      if (run_system_command(ip_, step, output) != 0) {
        throw std::runtime_error("ip " + joined(step) + " failed: " + output);
      }
    }
  }
}

void NamespacePair::drop_all() { set_rule("drop"); }

void NamespacePair::drop_at_random(int percent) {
  set_rule("numgen random mod 100 < " + std::to_string(percent) + " drop");
}

void NamespacePair::pass_all() { set_rule(""); }

NamespacePair::Inside::Inside(const std::string& name) {
  home_fd_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int target = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  const bool entered = home_fd_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
  const std::string what = std::strerror(errno);
  if (target >= 0) ::close(target);
  if (!entered) {
    if (home_fd_ >= 0) ::close(home_fd_);
    home_fd_ = -1;
    throw std::runtime_error("setns into " + name + ": " + what);
  }
}

NamespacePair::Inside::Inside(Inside&& other) noexcept : home_fd_(other.home_fd_) { other.home_fd_ = -1; }

NamespacePair::Inside::~Inside() {
  if (home_fd_ < 0) return;
  ::setns(home_fd_, CLONE_NEWNET);
  ::close(home_fd_);
}

}  // namespace test_support
