#pragma once

#include <string>
#include <vector>

#include "tests/support/namespace_pair.hpp"

namespace test_support {

/// Three hosts of a test's own on one link: network namespaces a, b and c,
/// each with an interface "eth0" joined by a veth pair to a bridge in a
/// fourth namespace, the switch. Each host has its own IPv4 and IPv6
/// address (10.213.77.1, .2, .10; fd00:213:77::1, ::2, ::10), and host a
/// holds the service addresses too (10.213.77.100/24, fd00:213:77::100/64),
/// which a test moves to b. IPv6 addresses skip duplicate address
/// detection. Loopback is up in each.
///
/// The names carry this process's id and a count (as NamespacePair's do, so
/// either removes what a dead process left). The destructor removes all
/// four namespaces, and with them the bridge and the pairs.
class BridgedHosts {
public:
  enum class Host { a, b, c };

  /// Why the hosts cannot be made here; empty when they can be tried.
  static std::string unavailable_reason();

  /// Makes the namespaces and the link; throws std::runtime_error naming
  /// the step that failed, with what was made removed again.
  BridgedHosts();
  ~BridgedHosts();
  BridgedHosts(const BridgedHosts&) = delete;
  BridgedHosts& operator=(const BridgedHosts&) = delete;

  static constexpr const char* interface_name() { return "eth0"; }
  /// A host's own address ("10.213.77.1"), of IP version 4 or 6.
  static std::string host_address(Host host, int ip_version);
  /// The service address with its prefix ("10.213.77.100/24").
  static std::string service_prefix(int ip_version);
  /// The service address alone.
  static std::string service_address(int ip_version);

  /// The calling thread in `host`'s namespace while the result lives.
  NamespacePair::Inside enter(Host host) const { return NamespacePair::Inside(name(host)); }
  const std::string& name(Host host) const;

  /// `host`'s link-layer address on eth0 ("aa:bb:..."), as `ip` prints it.
  std::string link_address(Host host) const;
  /// The link-layer address `host`'s neighbour table holds for `address`,
  /// empty when it holds none.
  std::string neighbour_link_address(Host host, const std::string& address) const;
  /// Runs `arguments` with `ip -n <host>` before them; throws when it fails.
  void ip(Host host, const std::vector<std::string>& arguments) const;
  /// Runs `program arguments` inside `host` (`ip netns exec`); its exit status.
  int run_inside(Host host, const std::string& program, const std::vector<std::string>& arguments,
                 std::string& output) const;

private:
  void remove();

  std::string ip_;
  std::vector<std::string> names_;  // a, b, c, then the switch
};

}  // namespace test_support
