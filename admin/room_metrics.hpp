#pragma once

#include <functional>
#include <string>

#include "game/account_store.hpp"
#include "game/signing_times.hpp"
#include "network/server.hpp"

namespace admin {

/// CPU seconds the calling thread has used (CLOCK_THREAD_CPUTIME_ID).
double thread_cpu_seconds();

/// The room's metrics as a Prometheus scrape reads them: the server's
/// counters and gauges, the accounts, the signing times, the loop's busy
/// time and the process's own figures. Built on the loop thread, which owns
/// everything it reads but the signing times (atomics) and the accounts
/// (locked by their store).
class RoomMetrics {
public:
  /// `signing_times` may be null (a server that signs on its loop). The
  /// loop's busy time is what `loop_cpu_seconds()` has grown by since this
  /// construction; by default it is the CPU time of the calling thread, so
  /// both this and exposition() are to be called on the loop's thread (the
  /// start-up's work, the key's generation above all, is then left out).
  RoomMetrics(const network::Server& server, const game::AccountStore& accounts,
              const game::SigningTimes* signing_times,
              std::function<double()> loop_cpu_seconds = thread_cpu_seconds);

  /// The whole exposition text (version 0.0.4).
  std::string exposition() const;

private:
  const network::Server& server_;
  const game::AccountStore& accounts_;
  const game::SigningTimes* signing_times_;
  std::function<double()> loop_cpu_seconds_;
  double loop_cpu_at_start_;
};

}  // namespace admin
