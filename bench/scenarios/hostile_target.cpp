/*
 * Sets up the server a scenario plays against and words its limits and memory for the result
 * table. hostile_target makes one choice, lifted or not, and derives both the receive limits and
 * the pace from it, so limits_text can tell the two cases apart by the pace alone.
 */
#include "bench/scenarios/hostile_target.hpp"

#include "bench/suite/blocking_players.hpp"
#include "bench/suite/process_probe.hpp"
#include "bench/suite/table.hpp"

namespace bench {

std::string HostileTarget::limits_text() const {
  return paced() ? "default receive limits" : "receive limits lifted (--quick)";
}

HostileTarget hostile_target(Generator& generator, int capacity) {
  HostileTarget target;
  // With --quick and a connected server nothing is lifted, so the players are still paced and
  // limits_text reports the defaults.
  const bool lifted = generator.quick() && !generator.options().connected();
  target.server = generator.server(capacity, lifted ? ReceiveLimits::unreachable : ReceiveLimits::defaults);
  target.pace_bytes_per_second = lifted ? 0 : default_receive_limit_bytes_per_second;
  return target;
}

long server_rss_kib(const ServerUnderTest& server) {
  const auto pid = server.pid();
  if (!pid) return 0;
  const auto sample = sample_process(*pid);
  return sample ? static_cast<long>(sample->resident_bytes / 1024) : 0;
}

std::string rss_change_text(const ServerUnderTest& server, long before_kib) {
  if (!server.pid()) return "server RSS not measured (--connect without --pid)";
  return format("server RSS %ld -> %ld KiB", before_kib, server_rss_kib(server));
}

}  // namespace bench
