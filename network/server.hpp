#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <array>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/config.hpp"
#include "network/clock.hpp"
#include "network/command.hpp"
#include "network/admission_rate.hpp"
#include "network/connection_log.hpp"
#include "network/handshake_gate.hpp"
#include "network/server_stats.hpp"
#include "network/session.hpp"
#include "network/session_state.hpp"
#include "network/status_limiter.hpp"
#include "network/write_scheduler.hpp"

namespace network {

/// How long a connection may stay without completing Register before it is
/// closed and its slot freed, as a secure-shell server's login grace time.
constexpr std::chrono::milliseconds login_grace_time = std::chrono::seconds(60);
/// How often the log of broadcasts makes its readers that are behind take
/// what they have not: longer than the longest write interval, so that a
/// session that writes is never made to.
constexpr std::chrono::milliseconds broadcast_sweep_period{50};

/// The UDP endpoint of a dotted IPv4 address and a port, built without any
/// name lookup; nothing when `address` is not an IPv4 address in numbers.
std::optional<boost::asio::ip::udp::endpoint> numeric_udp_endpoint(const std::string& address, std::uint16_t port);

/// The server's version as the status text and the admin console give it.
std::string server_version();

/// Patterns the admin console may ban at most, and the longest one.
constexpr std::size_t max_bans = 1024;
constexpr std::size_t max_ban_pattern_bytes = 255;

/// One admitted session as the admin console lists it.
struct PlayerView {
  std::int32_t id = 0;
  std::string address;
  std::uint16_t udp_port = 0;
  /// Where its handshake stands: "connected" (admitted, nothing more),
  /// "hello" (its Hello answered, the server encrypts), "login" (Login came),
  /// "signing" (held while its LoginAccepted is signed), "registered".
  std::string state;
  /// Whether the server encrypts what it sends (from its answer to Hello on).
  bool encrypted = false;
  /// Whether the peer encrypts what it sends (its inbound stream is in use).
  bool peer_encrypts = false;
  /// When it was admitted, on the server's steady clock (milliseconds).
  std::int64_t admitted_ms = 0;
  std::uint64_t received_bytes = 0;
  std::uint64_t sent_bytes = 0;
  std::size_t queued_bytes = 0;
};

/// The descriptors of a listening TCP socket and a bound UDP socket that
/// another process image opened and left open across its exec.
struct InheritedSockets {
  int tcp = -1;
  int udp = -1;
};

/// The sessions that keep an upgrade from settling (Server::unsettled), by cause.
struct UnsettledSessions {
  /// Held for an answer made off the loop (a Register's signature).
  std::size_t held = 0;
  /// With frames or datagrams of an ended hold still to be handled.
  std::size_t kept_input = 0;
};

class ServerSession;

/// The network side of the process: the TCP acceptor and the UDP socket on the
/// configured port, the registry of admitted sessions, the two gates, and the
/// send operations the command handler uses. One thread, the caller of run(),
/// runs all of it; only stop() may be called from another thread.
class Server {
public:

  /// Copies the configuration, opens and binds the TCP acceptor and the UDP
  /// socket on 0.0.0.0:port. Throws "open: ...", "set_option: ...", "bind: ...", "listen: ...".
  explicit Server(const base::Config& config, SecondsClock clock = steady_seconds);
  /// Serves on sockets that another image of this process bound and listens
  /// on; the configuration's port gives way to the one they are bound to,
  /// and the listening socket takes the configuration's dead-peer options
  /// (DeadPeerOptions). Throws "assign: ..." when a descriptor is no such socket.
  Server(const base::Config& config, InheritedSockets sockets, SecondsClock clock = steady_seconds);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Runs the network loop on the calling thread until stop().
  void run(HandlerPtr handler);
  /// Stops the loop; safe from any thread, before or after run(). Logs "stop server".
  void stop();

  /// Queues `command` for every admitted session whose socket is still open,
  /// logged in or not, in the order they were admitted; in each it goes
  /// behind what that session already has queued. Only sessions in `group`
  /// get it (every group when `group` is negative); with `throttled`, a
  /// session whose send rate has reached its send_limit is skipped and never
  /// gets this one. The payload is encoded and compressed once; each session
  /// encrypts and frames its copy when its next write starts, after this pass
  /// of the loop at the earliest. A session whose queue goes over its bound
  /// is dropped. Cost: one append to the room's log of broadcasts
  /// (BroadcastLog); each recipient takes its copy into its queue when it
  /// next writes or is looked at, filtered and metered at this time.
  void broadcast(const Command& command, std::int32_t group, bool throttled);
  /// broadcast() to all but the session of user `excluded_id` (the sender of
  /// a relay); every session of that id is left out.
  void broadcast_except(const Command& command, std::int32_t excluded_id, std::int32_t group, bool throttled);
  /// Queues `command` for the first admitted session of user `id`, behind
  /// what it has queued; nobody gets it when no session has that id.
  void send_to(const Command& command, std::int32_t id);
  /// send_to for each id in turn (an id listed twice is sent to twice), the
  /// payload encoded once for all of them.
  void send_to_each(const Command& command, const std::vector<std::int32_t>& ids);
  /// Admitted sessions whose socket is still open, logged in or not: the
  /// "cnt" of the status text. Cost: one walk of the registry.
  int count_active() const;

  /// Every admitted session still online, in the order admitted.
  std::vector<PlayerView> players() const;
  /// Closes every online session of user `id` (not 0) the ordinary way, as
  /// if its peer had closed: the disconnect routine logs the user out. The
  /// sessions closed, as they were.
  std::vector<PlayerView> kick(std::int32_t id);
  /// Adds `pattern` (blocking-pattern wildcards) to the bans for the
  /// process's life, unless it is there already, and resets every session
  /// whose address matches, each with one line within the connection lines'
  /// budget. From now on connections from a match are closed at admission
  /// as a blocking pattern closes them. The sessions closed. Throws
  /// std::invalid_argument for an empty pattern, one over
  /// max_ban_pattern_bytes, or one more than max_bans.
  std::vector<PlayerView> ban(const std::string& pattern);
  /// Removes a ban; false when there was none.
  bool unban(const std::string& pattern);
  /// The bans in the order they were added.
  const std::vector<std::string>& bans() const { return bans_; }
  /// What the server has counted so far; the command handler counts into it too. Loop thread only.
  /// Broadcasts not yet taken by their recipients are counted first.
  ServerStats& stats() {
    broadcasts_->catch_up_all();
    return stats_;
  }
  const ServerStats& stats() const {
    broadcasts_->catch_up_all();
    return stats_;
  }
  /// Bytes queued for all admitted sessions together.
  std::size_t queued_bytes() const {
    broadcasts_->catch_up_all();
    return queue_total_->bytes();
  }
  /// The steady clock of admissions (milliseconds), as PlayerView::admitted_ms reads.
  std::int64_t steady_now_ms() const { return steady_clock_().count(); }

  /// The JSON status text answered to a StatusQuery.
  std::string status_text() const;
  /// Queues one datagram from the server's UDP socket.
  void send_datagram(const std::string& bytes, const boost::asio::ip::udp::endpoint& to);
  /// Sends the test packet five times to address:port; `address` is a peer's
  /// dotted IPv4 address (anything else sends nothing and writes one error line).
  void send_udp_test(const std::string& address, std::uint16_t port);

  /// Test seams, to be set before run(): the monotonic clock of the rate
  /// limits (status answers, datagram commands) and of the budget of the
  /// once-per-connection lines (ConnectionLog), and the login grace time.
  void set_steady_clock(MillisecondsClock clock) {
    write_scheduler_.set_clock(clock);
    connection_log_.set_clock(clock);
    steady_clock_ = std::move(clock);
  }
  void set_login_grace_time(std::chrono::milliseconds grace) { login_grace_ = grace; }
  /// The budget and clock of the reads of connections in their handshake
  /// (by default HandshakeBudget's defaults on the steady clock).
  void set_handshake_budget(HandshakeBudget budget, MicrosecondsClock clock) {
    handshake_gate_.set_budget(budget);
    handshake_gate_.set_clock(std::move(clock));
  }
  /// Fixes how long a session that wrote waits before it writes again (by
  /// default between shortest_busy_write_interval and longest_busy_write_interval).
  void set_write_interval(std::chrono::milliseconds interval) { write_scheduler_.set_interval(interval); }

  boost::asio::io_context& io_context() { return io_context_; }
  /// The settings every decision uses now; the same object for the server's
  /// life, so a reference to it sees each reconfigure().
  const base::Config& config() const { return config_; }
  /// Takes `config` for every decision from now on (admission, the receive
  /// gate, the status answer, whatever reads config()); sessions already
  /// admitted stay. The sockets stay where they are bound, so the port kept
  /// is the bound one. Its dead-peer options (dead_peer_timeout_seconds,
  /// keepalive_seconds) are set on the listening socket, for new
  /// connections, and on every admitted session's socket. Loop thread only.
  void reconfigure(const base::Config& config);
  /// Where the TCP acceptor is bound.
  boost::asio::ip::tcp::endpoint tcp_endpoint() const;
  /// Where the UDP socket is bound.
  boost::asio::ip::udp::endpoint udp_endpoint() const;

  /// Stops serving for a handover to another image: no connection is
  /// accepted (they wait in the backlog), no datagram is taken (they wait in
  /// the socket) and no session reads from its socket; what is under way
  /// (writes, signatures, the rest of a read kept by a hold) goes on.
  void pause();
  /// Serves again after pause().
  void resume();
  /// True when every session is settled (Session::settled): no answer is
  /// being made off the loop and nothing kept for one waits.
  bool settled() const;
  /// How many sessions are not settled, by cause; nothing when all are.
  std::optional<UnsettledSessions> unsettled() const;
  /// The state of every admitted session whose socket is open and whose
  /// disconnect notice has not gone, in the registry's order.
  std::vector<SessionState> export_sessions();
  /// Takes over sessions another image exported, in their order, before
  /// run(), which starts them. A session that cannot be taken over (its
  /// descriptor is no socket, its state impossible) has its descriptor closed
  /// and is counted in `failed`. The sockets taken over get the dead-peer
  /// options of this server's configuration. The ids of the sessions taken over.
  std::vector<std::int32_t> adopt_sessions(const std::vector<SessionState>& states, std::size_t& failed);
  /// Closes the sessions adopt_sessions() took over, before run(); how many.
  std::size_t drop_adopted();
  /// The descriptors of the listening TCP socket and the UDP socket.
  InheritedSockets descriptors() { return {acceptor_.native_handle(), udp_socket_.native_handle()}; }

  /// The completion of each UDP receive: processes what arrived, then arms
  /// the next receive unless the socket was closed.
  void handle_datagram(const boost::system::error_code& error, std::size_t bytes_received);
  /// Handles one datagram of at least one byte from `source`: answers a
  /// status query, hands anything else to the session it comes from (see
  /// find_udp_session), drops it when none.
  void process_datagram(const std::string& data, const boost::asio::ip::udp::endpoint& source);

private:
  std::shared_ptr<ServerSession> make_session();
  /// The last step of export_sessions: each session's queued output framed
  /// into its state (states[i] is sessions[i]'s), on a few threads when
  /// `queued_bytes` are many.
  void frame_exported(std::vector<SessionState>& states, const std::vector<ServerSession*>& sessions,
                      std::size_t queued_bytes);
  /// The handler every session hands its commands to: the server's own
  /// (status queries by datagram, the Login note, the receive gate), then the game's.
  HandlerPtr room_handler();
  /// What every session of this server needs of it, given when it is made.
  SessionServices session_services();
  void arm_login_grace(const std::shared_ptr<ServerSession>& session, std::chrono::milliseconds grace);
  void start_accept();
  void handle_accept(const std::shared_ptr<ServerSession>& session, const boost::system::error_code& error);
  void do_accept(const std::shared_ptr<ServerSession>& session);
  void accept_pending();
  /// The end of one accept, whichever way it was taken: a failure is noted and
  /// accepting tried again later (false); a connection is admitted (true).
  bool take_accepted(const std::shared_ptr<ServerSession>& session, const boost::asio::ip::tcp::endpoint& peer,
                     const boost::system::error_code& error);
  void handle_connection(const std::shared_ptr<ServerSession>& session, const boost::asio::ip::tcp::endpoint& peer);
  void note_accept_failure(const std::string& error_text);
  void retry_accept(const std::shared_ptr<ServerSession>& session);
  void admit(const std::shared_ptr<ServerSession>& session, std::string address);
  /// With the room at or above capacity: one walk that purges the dead
  /// entries and counts the online ones (returned), and the connection that
  /// gives way to a newcomer from `address` if the room is indeed full and
  /// the address is within its full-room rate.
  int survey_full_room(const std::string& address, std::shared_ptr<ServerSession>& giving_way);
  void arm_login_grace(const std::shared_ptr<ServerSession>& session);
  /// Closes the online sessions for which `pick` holds, reset or not; those closed.
  template <typename Pick>
  std::vector<PlayerView> close_sessions(Pick pick, bool reset);
  std::shared_ptr<ServerSession> find_udp_session(const boost::asio::ip::udp::endpoint& source) const;
  void log_active_connections();
  /// Sets the dead-peer options of config_ on the listening socket and on
  /// every open session socket; failures are one error line.
  void apply_dead_peer_options();
  /// Sends the status text to `source` unless the status answers' pace forbids it.
  void answer_status_query(const boost::asio::ip::udp::endpoint& source);
  void deliver(const Command& command, bool excluding, std::int32_t excluded_id, std::int32_t group, bool throttled);
  /// Arms the sweep of the log of broadcasts (BroadcastLog::sweep) unless it is armed.
  void arm_broadcast_sweep();
  void do_receive_datagram();
  template <typename Visit>
  void for_each_live(Visit visit);

  base::Config config_;
  boost::asio::io_context io_context_;
  // Implementation-defined members follow.
  SecondsClock clock_;
  boost::asio::ip::tcp::acceptor acceptor_;
  // Where the pending asynchronous accept writes its peer's address.
  boost::asio::ip::tcp::endpoint accept_peer_;
  boost::asio::ip::udp::socket udp_socket_;
  boost::asio::ip::udp::endpoint udp_sender_;
  std::array<char, 2048> udp_buffer_{};
  // The game's handler (run), and the server's own that hands on to it.
  HandlerPtr game_handler_;
  HandlerPtr wrapped_handler_ = room_handler();
  // One entry per admitted session: a weak reference, and the session's
  // address for walks on the loop thread, where a session that has not
  // expired cannot go away while it is being visited.
  class RegistryEntry {
  public:
    RegistryEntry(const std::shared_ptr<ServerSession>& session) : weak_(session), session_(session.get()) {}
    bool expired() const { return weak_.expired(); }
    std::shared_ptr<ServerSession> lock() const { return weak_.lock(); }
    ServerSession* get() const { return session_; }

  private:
    std::weak_ptr<ServerSession> weak_;
    ServerSession* session_;
  };
  std::vector<RegistryEntry> registry_;
  // Paces accept retries after a failure (such as running out of descriptors).
  boost::asio::steady_timer accept_retry_timer_;
  bool accept_failing_ = false;
  MillisecondsClock steady_clock_ = steady_milliseconds;
  std::chrono::milliseconds login_grace_ = login_grace_time;
  StatusLimiter status_limiter_;
  // The lines each connection writes once, under one budget for the server.
  ConnectionLog connection_log_;
  // New connections per address while the room is full.
  AdmissionRate admission_rate_;
  // Decides when each admitted session's queued frames are written.
  WriteScheduler write_scheduler_{io_context_};
  // Connections in their handshake read within a budget of the loop's time.
  HandshakeGate handshake_gate_{io_context_};
  // Sessions taken over from another image, started by run(), with what
  // was left of their login grace (negative: none).
  std::vector<std::pair<std::shared_ptr<ServerSession>, std::int64_t>> adopted_;
  // Between pause() and resume(), and the sessions kept alive meanwhile.
  bool paused_ = false;
  std::vector<std::shared_ptr<ServerSession>> paused_sessions_;
  // What all admitted sessions have queued, and its bound.
  std::shared_ptr<QueueTotal> queue_total_ = std::make_shared<QueueTotal>();
  // Counted where it happens, on the loop thread.
  ServerStats stats_;
  // The room's broadcasts, read by every session in the registry; shared,
  // since sessions may outlive the server.
  std::shared_ptr<BroadcastLog> broadcasts_ = std::make_shared<BroadcastLog>();
  // Sweeps the log while it holds anything, every broadcast_sweep_period.
  boost::asio::steady_timer broadcast_sweep_timer_{io_context_};
  bool broadcast_sweep_armed_ = false;
  // Patterns banned from the admin console, for the process's life.
  std::vector<std::string> bans_;
};

}  // namespace network
