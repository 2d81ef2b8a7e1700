#pragma once

#include <memory>
#include <string>

#include "bench/suite/generator.hpp"
#include "bench/suite/server_under_test.hpp"

namespace bench {

/// The server a hostile-peer scenario plays against, and how its ordinary
/// players behave there. A full run starts the server with its default
/// receive limits, as a room would have them, and paces the ordinary
/// players within them (each waits before its key as a client does); so
/// does --connect, whose server is taken to have the defaults. --quick lifts
/// the limits and the pacing, so that a run takes seconds and only shows the
/// scenario still works.
struct HostileTarget {
  std::unique_ptr<ServerUnderTest> server;
  /// What the ordinary players keep to; 0: no pacing, the limits are lifted.
  double pace_bytes_per_second = 0;

  bool paced() const { return pace_bytes_per_second > 0; }
  /// "default receive limits" or "receive limits lifted (--quick)", for the table.
  std::string limits_text() const;
};

/// The target for `capacity` connections, as above.
HostileTarget hostile_target(Generator& generator, int capacity);

/// The server's resident memory in KiB, 0 when its process is not known.
long server_rss_kib(const ServerUnderTest& server);

/// "RSS 13000 -> 14000 KiB", or why it was not measured.
std::string rss_change_text(const ServerUnderTest& server, long before_kib);

}  // namespace bench
