#include "admin/room_metrics.hpp"

#include <ctime>
#include <map>

#include "admin/metrics_text.hpp"
#include "admin/process_metrics.hpp"
#include "base/logger.hpp"
#include "protocol/protocol.hpp"

namespace admin {

namespace {

namespace header = ombrelin::protocol::header;

// The frames the server queues for other players than the sender, by the
// name their kind has in the metrics.
struct RelayKind {
  const char* name;
  std::int32_t header;
};
constexpr RelayKind relay_kinds[] = {
    {"move", header::MoveRelay},
    {"message", header::MessageRelay},
    {"revision", header::Revision},
};

// The handshake states a session can be in, as PlayerView::state names them.
constexpr const char* session_states[] = {"connected", "hello", "login", "signing", "registered"};

constexpr network::DropReason drop_reasons[] = {
    network::DropReason::receive_limit, network::DropReason::datagram_rate, network::DropReason::plain_datagram,
    network::DropReason::not_a_command, network::DropReason::handling_failed,
};

void add_connection_counters(MetricsText& out, const network::ServerStats& stats) {
  struct Counter {
    const char* name;
    const char* help;
    std::uint64_t value;
  };
  const Counter counters[] = {
      {"ombrelin_accepted_connections_total", "TCP connections accepted, before blocking and capacity decide.",
       stats.accepted_connections},
      {"ombrelin_blocked_connections_total", "Connections closed at once for a blocking pattern or a ban.",
       stats.blocked_connections},
      {"ombrelin_refused_connections_total", "Connections refused because the room was full.",
       stats.refused_connections},
      {"ombrelin_gave_way_connections_total", "Connections closed to make room for a newcomer in a full room.",
       stats.gave_way_connections},
      {"ombrelin_banishments_total", "Sessions cut off for a receive rate above receive_limit_2.", stats.banishments},
      {"ombrelin_kicked_sessions_total", "Sessions closed by the admin console's kick.", stats.kicked_sessions},
      {"ombrelin_banned_sessions_total", "Sessions closed by a ban from the admin console.", stats.banned_sessions},
  };
  for (const auto& counter : counters) {
    out.family(counter.name, "counter", counter.help);
    out.sample(counter.value);
  }
}

void add_process(MetricsText& out) {
  const auto process = read_process_metrics();
  if (!process) return;
  out.family("process_cpu_seconds_total", "counter", "User and system CPU time the process has used, in seconds.");
  out.sample(process->cpu_seconds);
  out.family("process_resident_memory_bytes", "gauge", "Resident memory of the process, in bytes.");
  out.sample(process->resident_memory_bytes);
  out.family("process_virtual_memory_bytes", "gauge", "Virtual memory of the process, in bytes.");
  out.sample(process->virtual_memory_bytes);
  out.family("process_open_fds", "gauge", "Open file descriptors.");
  out.sample(process->open_fds);
  out.family("process_max_fds", "gauge", "The process's limit of open file descriptors.");
  out.sample(process->max_fds);
  out.family("process_start_time_seconds", "gauge", "When the process started, in seconds since the Unix epoch.");
  out.sample(process->start_time_seconds);
}

}  // namespace

double thread_cpu_seconds() {
  timespec now{};
  if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0) return 0;
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

RoomMetrics::RoomMetrics(const network::Server& server, const game::AccountStore& accounts,
                         const game::SigningTimes* signing_times, std::function<double()> loop_cpu_seconds)
    : server_(server),
      accounts_(accounts),
      signing_times_(signing_times),
      loop_cpu_seconds_(std::move(loop_cpu_seconds)),
      loop_cpu_at_start_(loop_cpu_seconds_()) {}

std::string RoomMetrics::exposition() const {
  const network::ServerStats& stats = server_.stats();
  MetricsText out;
  out.family("ombrelin_build_info", "gauge", "The server's version, as a label of a constant 1.");
  out.sample(std::uint64_t{1}, {{"version", network::server_version()}});
  out.family("ombrelin_connections", "gauge", "Admitted sessions still open: the player count of the status answer.");
  out.sample(static_cast<std::uint64_t>(server_.count_active()));
  out.family("ombrelin_capacity", "gauge", "Sessions the room admits at most (the capacity setting).");
  out.sample(static_cast<double>(server_.config().capacity()));
  out.family("ombrelin_accounts", "gauge", "Accounts the room holds, of players online and of those who left lately.");
  out.sample(static_cast<std::uint64_t>(accounts_.account_count()));

  std::map<std::string, std::uint64_t> by_state;
  for (const char* state : session_states) by_state[state] = 0;
  for (const auto& player : server_.players()) ++by_state[player.state];
  out.family("ombrelin_sessions", "gauge", "Admitted sessions by where their handshake stands.");
  for (const char* state : session_states) out.sample(by_state[state], {{"state", state}});

  out.family("ombrelin_received_bytes_total", "counter", "Bytes received from players, by transport.");
  out.sample(stats.tcp_received_bytes, {{"transport", "tcp"}});
  out.sample(stats.udp_received_bytes, {{"transport", "udp"}});
  out.family("ombrelin_sent_bytes_total", "counter", "Bytes sent to players, by transport.");
  out.sample(stats.tcp_sent_bytes, {{"transport", "tcp"}});
  out.sample(stats.udp_sent_bytes, {{"transport", "udp"}});
  out.family("ombrelin_queued_output_bytes", "gauge", "Bytes queued for all sessions together, not yet written.");
  out.sample(static_cast<std::uint64_t>(server_.queued_bytes()));

  out.family("ombrelin_relays_total", "counter", "Frames queued for players by broadcasts and sends, by kind.");
  for (const auto& kind : relay_kinds) {
    out.sample(stats.relays_by_header[static_cast<std::uint8_t>(kind.header)], {{"kind", kind.name}});
  }
  out.family("ombrelin_dropped_commands_total", "counter", "Commands of players dropped, by reason.");
  for (const auto reason : drop_reasons) {
    out.sample(stats.dropped_commands[static_cast<std::size_t>(reason)], {{"reason", network::drop_reason_name(reason)}});
  }
  add_connection_counters(out, stats);

  out.family("ombrelin_handshakes_total", "counter", "Handshakes that ended with LoginAccepted, and those whose signature failed.");
  out.sample(stats.handshakes_completed, {{"outcome", "completed"}});
  out.sample(stats.handshakes_failed, {{"outcome", "failed"}});
  if (signing_times_) {
    const auto times = signing_times_->snapshot();
    out.family("ombrelin_signing_seconds", "histogram", "Time the signing threads took for each handshake's signature.");
    for (std::size_t i = 0; i < game::signing_time_bucket_seconds.size(); ++i) {
      out.sample(times.cumulative[i], {{"le", metric_value_text(game::signing_time_bucket_seconds[i])}}, "_bucket");
    }
    out.sample(times.count, {{"le", "+Inf"}}, "_bucket");
    out.sample(times.sum_seconds, {}, "_sum");
    out.sample(times.count, {}, "_count");
  }
  out.family("ombrelin_loop_busy_seconds_total", "counter",
             "CPU time the network loop's thread has used, in seconds: what it spent working rather than waiting.");
  out.sample(loop_cpu_seconds_() - loop_cpu_at_start_);
  out.family("ombrelin_log_lines_lost_total", "counter",
             "Log lines the log file did not take whole (a full disk, say) since the process started.");
  out.sample(base::Logger::instance().failed_writes());
  add_process(out);
  return out.text();
}

}  // namespace admin
