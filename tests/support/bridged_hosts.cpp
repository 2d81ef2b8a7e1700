#include "tests/support/bridged_hosts.hpp"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <stdexcept>

#include "tests/support/system_command.hpp"

namespace test_support {

namespace {

std::atomic<unsigned> hosts_made{0};

const char* suffix(BridgedHosts::Host host) {
  switch (host) {
    case BridgedHosts::Host::a: return "a";
    case BridgedHosts::Host::b: return "b";
    case BridgedHosts::Host::c: return "c";
  }
  return "?";
}

const char* host_number(BridgedHosts::Host host) {
  switch (host) {
    case BridgedHosts::Host::a: return "1";
    case BridgedHosts::Host::b: return "2";
    case BridgedHosts::Host::c: return "10";
  }
  return "0";
}

// Written from inside the namespace: /proc/sys/net is the opener's namespace's.
void skip_duplicate_address_detection(const std::string& name) {
  NamespacePair::Inside inside(name);
  for (const char* path : {"/proc/sys/net/ipv6/conf/default/accept_dad", "/proc/sys/net/ipv6/conf/all/accept_dad"}) {
    std::ofstream(path) << "0\n";
  }
}

}  // namespace

std::string BridgedHosts::unavailable_reason() {
  if (::geteuid() != 0) return "not running as root";
  if (find_system_program("ip").empty()) return "no `ip` command";
  return "";
}

std::string BridgedHosts::host_address(Host host, int ip_version) {
  return (ip_version == 4 ? "10.213.77." : "fd00:213:77::") + std::string(host_number(host));
}

std::string BridgedHosts::service_address(int ip_version) {
  return ip_version == 4 ? "10.213.77.100" : "fd00:213:77::100";
}

std::string BridgedHosts::service_prefix(int ip_version) {
  return service_address(ip_version) + (ip_version == 4 ? "/24" : "/64");
}

BridgedHosts::BridgedHosts() {
  const std::string reason = unavailable_reason();
  if (!reason.empty()) throw std::runtime_error("no network namespaces: " + reason);
  ip_ = find_system_program("ip");
  remove_stale_test_namespaces(ip_);
  const std::string id = "ombrelin-test-" + std::to_string(::getpid()) + "-" + std::to_string(hosts_made++) + "-hosts-";
  for (const char* part : {"a", "b", "c", "sw"}) names_.push_back(id + part);
  const std::string& sw = names_[3];
  std::vector<std::vector<std::string>> steps;
  for (const auto& name : names_) {
    steps.push_back({"netns", "add", name});
    steps.push_back({"-n", name, "link", "set", "lo", "up"});
  }
  steps.push_back({"-n", sw, "link", "add", "br0", "type", "bridge"});
  steps.push_back({"-n", sw, "link", "set", "br0", "up"});
  try {
    for (std::size_t i = 0; i < steps.size(); ++i) {
      std::string output;
      if (run_system_command(ip_, steps[i], output) != 0) throw std::runtime_error("ip step " + std::to_string(i) + ": " + output);
      if (steps[i][0] == "netns") skip_duplicate_address_detection(steps[i][2]);
    }
    for (Host host : {Host::a, Host::b, Host::c}) {
      const std::string port = std::string("p-") + suffix(host);
      ip(host, {"link", "add", "eth0", "type", "veth", "peer", "name", port, "netns", sw});
      std::string output;
      if (run_system_command(ip_, {"-n", sw, "link", "set", port, "master", "br0", "up"}, output) != 0) {
        throw std::runtime_error("bridge port " + port + ": " + output);
      }
      ip(host, {"addr", "add", host_address(host, 4) + "/24", "dev", "eth0"});
      ip(host, {"addr", "add", host_address(host, 6) + "/64", "dev", "eth0", "nodad"});
      ip(host, {"link", "set", "eth0", "up"});
    }
    ip(Host::a, {"addr", "add", service_prefix(4), "dev", "eth0"});
    ip(Host::a, {"addr", "add", service_prefix(6), "dev", "eth0", "nodad"});
  } catch (...) {
    remove();
    throw;
  }
}

BridgedHosts::~BridgedHosts() { remove(); }

void BridgedHosts::remove() {
  std::string ignored;
  for (const auto& name : names_) run_system_command(ip_, {"netns", "del", name}, ignored);
  names_.clear();
}

const std::string& BridgedHosts::name(Host host) const { return names_.at(static_cast<std::size_t>(host)); }

void BridgedHosts::ip(Host host, const std::vector<std::string>& arguments) const {
  std::vector<std::string> words = {"-n", name(host)};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::string output;
  if (run_system_command(ip_, words, output) != 0) {
    std::string line;
    for (const auto& word : words) line += " " + word;
    throw std::runtime_error("ip" + line + ": " + output);
  }
}

int BridgedHosts::run_inside(Host host, const std::string& program, const std::vector<std::string>& arguments,
                             std::string& output) const {
  std::vector<std::string> words = {"netns", "exec", name(host), program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  return run_system_command(ip_, words, output);
}

std::string BridgedHosts::link_address(Host host) const {
  std::string output;
  run_system_command(ip_, {"-n", name(host), "link", "show", "eth0"}, output);
  std::smatch match;
  static const std::regex ether(R"(link/ether ([0-9a-f:]{17}))");
  return std::regex_search(output, match, ether) ? match[1].str() : "";
}

std::string BridgedHosts::neighbour_link_address(Host host, const std::string& address) const {
  std::string output;
  run_system_command(ip_, {"-n", name(host), "neigh", "show", address, "dev", "eth0"}, output);
  std::smatch match;
  static const std::regex lladdr(R"(lladdr ([0-9a-f:]{17}))");
  return std::regex_search(output, match, lladdr) ? match[1].str() : "";
}

}  // namespace test_support
