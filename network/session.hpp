#pragma once

// From a readable socket to the game, on the loop's thread (each step a
// function of Session unless named otherwise):
//
//   kernel: the socket is readable
//    -> wait_readable()'s completion, or read_next()'s posted task
//    -> read_available(): may_read() asks read_stops_ (ReadStops: a hold,
//       a pause, the gate's line); a stop notes the read, and the last
//       reason to go arms it again
//    -> in its handshake: HandshakeGate::admits(), else park_read() and,
//       later, read_parked() from the gate's line; read_charged() charges
//       the gate's budget
//    -> read_socket(): one non-blocking read_some() into the thread's
//       scratch, counted into values_ and ServerStats
//    -> handle_bytes(): FrameReader::feed() cuts frames at terminators and
//       keeps the rest of an unterminated one
//    -> handle_frame(): the receive window, then pass_receive_gate()
//       (receive_limit_2 banishes)
//    -> dispatch(): unstuffs, notes the inbound stream in use, decode_payload()
//       (decrypts on the inbound stream, LZ4)
//    -> handle_own(): the write state goes to answering
//    -> the services' handler: Server::room_handler() (a status query by
//       datagram, the Login note) -> filter_command() (receive_limit_1, the
//       client's headers) -> game::CommandHandler
//
// and back: send() -> enqueue() into output_ (SessionOutput: the queue, the
// send window and the broadcast cursor, each read of them taking the room's
// broadcasts first) -> schedule_write() -> WriteScheduler (or the end of the
// pass) -> gather_output(), prepare_write() -> do_write().

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include "base/config.hpp"
#include "base/log_budget.hpp"
#include "crypto/session_crypto.hpp"
#include "network/broadcast_log.hpp"
#include "network/clock.hpp"
#include "network/command.hpp"
#include "network/connection_log.hpp"
#include "network/frame_reader.hpp"
#include "network/metering_window.hpp"
#include "network/output_queue.hpp"
#include "network/parked_reader.hpp"
#include "network/read_stops.hpp"
#include "network/server_stats.hpp"
#include "network/session_hold.hpp"
#include "network/session_output.hpp"
#include "network/session_services.hpp"
#include "network/session_state.hpp"
#include "network/session_values.hpp"
#include "network/token_bucket.hpp"
#include "network/write_scheduler.hpp"

namespace network {

/// Bytes a peer may send without a terminator before it is disconnected.
constexpr std::size_t max_unterminated_frame_bytes = 64 * 1024;
/// Bytes taken from a socket per read: whatever the peer sent since the last
/// pass, up to this, is read by one system call.
constexpr std::size_t read_chunk_bytes = 64 * 1024;
/// Login and Register are costly (a Register seals and signs), so a session
/// may send this many of them in a burst ...
constexpr std::int64_t handshake_burst_commands = 4;
/// ... and then one per this many seconds.
constexpr std::int64_t handshake_seconds_per_command = 5;
/// Accounts that one connection may create with Register.
constexpr int max_accounts_per_session = 4;
/// Commands a session may send by datagram: generous for movement, and
/// counted apart from the TCP receive limits.
constexpr std::int64_t datagram_commands_per_second = 50;
constexpr std::int64_t datagram_command_burst = 100;

/// Why a session is not settled (Session::unsettled) before an upgrade.
enum class Unsettled {
  /// Held while its answer is made off the loop (a Register's signature).
  held,
  /// Its hold is over, and frames or datagrams that came during it are
  /// still to be handled.
  kept_input,
};

/// Represents one connected TCP peer: frames in and out, its datagrams,
/// metering, the hold while an answer is made off the loop, the disconnect
/// notice, and the per-player fields the game keeps on it. Everything here
/// runs on the network loop's thread and takes no lock. What it needs of
/// the room (the handler, the scheduler, the gates, the counters, the
/// broadcasts, the clock) is given once, when it is made (SessionServices).
class Session : public std::enable_shared_from_this<Session>,
                public ScheduledWriter,
                public ParkedReader,
                private SessionOutput::Sender {
public:
  explicit Session(boost::asio::io_context& io_context, SessionServices services = {});
  virtual ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  /// Prepares an accepted socket and arms the first read.
  virtual void start() = 0;
  /// Closes the socket; outstanding operations then end the session. Throws "close: ...".
  virtual void close();

  /// Reads what the socket holds once the current handler has returned: every
  /// frame completed by it is dispatched, then the next read is armed.
  void read_next();
  /// Handles one datagram of at least one byte that came from this peer's
  /// address and announced port, at `now_ms` of the datagram allowance's
  /// clock: an encrypted one is decrypted on the inbound stream (which goes
  /// back to where it was when the bytes decrypt to no frame); a plain one is
  /// dropped with a line once the inbound stream is in use (see
  /// inbound_encrypted), as it cannot be the peer's; one beyond the
  /// allowance (datagram_commands_per_second) is dropped, and the command is
  /// handed to the handler, its answer leaving as a frame's answer does.
  /// While the session is held it waits for the hold's end (up to
  /// max_deferred_datagrams), behind the frames read before it.
  void receive_datagram(std::string_view datagram, const boost::asio::ip::udp::endpoint& source,
                        std::int64_t now_ms);
  /// Encodes, meters and queues one frame; frames leave in the order of the calls.
  void send(const Command& command);
  /// As send, for a payload already built by encode_payload (a broadcast
  /// encodes once and then encrypts and stuffs per recipient).
  void send_payload(const std::string& payload);
  /// As send_payload, metered at `now_seconds` (this session's clock), so a
  /// broadcast reads the clock once rather than once per recipient.
  void send_payload(const std::string& payload, std::int64_t now_seconds);
  /// Encodes, meters and writes one frame synchronously, bypassing the queue.
  void send_now(const Command& command);
  /// From now on this session gets what is appended to the room's
  /// broadcasts (SessionServices::broadcasts), nothing appended before. It
  /// takes its entries into its queue, each filtered, metered and counted at
  /// its own time as a delivery at that time would be, before anything else
  /// is queued for it, before it writes, and before its queue, send window or
  /// state are read (SessionOutput), so that what it sends and reports is the
  /// same as if every broadcast had been queued for it at once.
  void follow_broadcasts() { output_.follow(services_.broadcasts); }

  // With the receive limits of its services, every frame read meets the
  // receive gate as soon as it is counted, whatever it holds (nothing, bytes
  // that do not decode, a command): above receive_limit_2 the session is
  // banished (one line, the connection reset, nothing more of the read looked
  // at). Above receive_limit_1 a frame is dropped: one that holds a command
  // goes on to the handler's gate (filter_command), which drops it with its
  // line, and one that holds none is dropped as it always is.

  /// True until the session has a user and its peer encrypts: a connection
  /// still on its way into the game, as the players in it are not.
  bool in_handshake() const { return values_.id == 0 || !values_.inbound_encrypted; }
  /// Runs the read that the handshake gate parked, charged to its budget.
  void read_parked() override;

  /// Bytes read from and written to the socket since the session began.
  std::uint64_t total_received_bytes() const { return values_.total_received_bytes; }
  std::uint64_t total_sent_bytes() const { return values_.total_sent_bytes; }
  /// Bytes queued for the peer that count toward its bound, the write in flight included.
  std::size_t queued_bytes() { return output_.queue().counted_bytes(); }

  /// True once the peer's inbound stream is in use: an encrypted frame came
  /// over the connection, or an encrypted datagram decrypted to a frame.
  /// From then on only encrypted datagrams are the peer's.
  bool inbound_encrypted() const { return values_.inbound_encrypted; }

  boost::asio::ip::tcp::socket& socket() { return socket_; }
  crypto::SessionCrypto& crypto() { return crypto_; }

  void enable_outgoing_encryption() {
    // Broadcasts from before go out as they were queued then.
    output_.take_broadcasts();
    values_.encrypt_outgoing = true;
  }
  bool encrypts_outgoing() const { return values_.encrypt_outgoing; }

  double receive_rate() const;
  double send_rate();
  /// send_rate at `now_seconds` of this session's clock.
  double send_rate(std::int64_t now_seconds);
  void reset_received_bytes();
  /// The metering windows' counts and starts (seconds of the session's clock).
  std::int64_t received_bytes() const { return receive_window_.bytes(); }
  std::int64_t receive_window_start() const { return receive_window_.start_seconds(); }
  std::int64_t sent_bytes() { return output_.send_window().bytes(); }
  std::int64_t send_window_start() { return output_.send_window().start_seconds(); }

  /// Ends this connection after a failure of ours or a misbehaving peer:
  /// writes `error_text` as one error line (none when empty), resets the
  /// connection (whatever is still queued for the peer is discarded) without
  /// raising and runs the disconnect routine from a posted task.
  void drop(const std::string& error_text);
  /// close() for the server's gates: a failure to close is written as one
  /// error line and ends the session through drop() instead of being raised.
  void close_or_drop();
  /// close_or_drop() as a reset: for a peer the server cuts off (banished,
  /// or silent past its login grace), so that nothing stays queued for it.
  void abort_connection();
  /// Ends a session whose start failed: as drop(), with no disconnect
  /// notice, as nothing was delivered for it.
  void abandon(const std::string& error_text);

  /// Per-player fields.
  std::string address() const { return values_.address; }
  std::uint16_t udp_port() const { return values_.udp_port; }
  void set_udp_port(std::uint16_t port) { values_.udp_port = port; }
  bool online() const { return online_; }
  std::int32_t id() const { return values_.id; }
  /// The first user set ends what waited for one (registered()).
  void set_id(std::int32_t id) {
    // Broadcasts from before are filtered by the id they found.
    output_.take_broadcasts();
    const bool first_user = values_.id == 0 && id != 0;
    values_.id = id;
    if (first_user) registered();
  }
  std::uint8_t group() const { return session_broadcast_group; }
  std::int32_t send_limit() const { return session_send_limit; }

  /// Lines that the peer can make us write at will go through these: at most
  /// base::peer_lines_per_second a second of this session's clock, the rest
  /// summed up in one line ("... (N more)").
  void log_peer_info(const std::string& message) { peer_log_.info(message, now()); }
  void log_peer_error(const std::string& message) { peer_log_.error(message, now()); }
  /// Takes one Login or Register from this session's allowance
  /// (handshake_burst_commands, then one per handshake_seconds_per_command);
  /// false when it is spent and the command is to be dropped.
  bool take_handshake() { return handshake_bucket_.take(now()); }
  /// Accounts this session has created.
  std::int32_t accounts_created() const { return values_.accounts_created; }
  void count_account_created() { ++values_.accounts_created; }
  /// As send for each command in turn, for an answer whose size the server's
  /// state decides rather than the peer (the Revision of every account after
  /// Join): its frames do not count toward max_queued_write_bytes while it is
  /// the only such answer waiting. One queued while another still waits counts
  /// in full, so a peer that asks again without reading is still cut off.
  void send_state_answer(const std::vector<Command>& commands);

  /// Holds the session while its answer to the command being handled is made
  /// off the loop (a Register's signature): nothing more the peer sent is
  /// handled (the rest of the current read waits in the session, reading
  /// stops, datagrams wait), nothing is written, and frames queued meanwhile
  /// wait in the queue, unencrypted and counting toward
  /// max_queued_write_bytes, behind the place kept for the answer.
  void hold_for_answer();
  bool held_for_answer() const { return hold_.held(); }
  /// Ends the hold: puts `answer` ahead of what was queued during the hold and writes;
  /// then handles what the peer sent meanwhile, as if it had just arrived.
  void release_with_answer(const Command& answer);
  /// Ends the hold as release_with_answer does, with no answer to queue.
  void release_without_answer();
  /// The loop this session runs on.
  boost::asio::io_context& io_context() { return io_context_; }

  /// Takes nothing more from the socket until resume_reading(): what the
  /// peer sends meanwhile waits in the kernel. A read already armed finds
  /// the session paused and stops; frames the session holds already (the
  /// rest of a read kept by a hold) are still handled.
  void pause_reading() { read_stops_.stop(ReadStop::pause); }
  /// Reads again, arming the read loop if it stopped and nothing else stops it.
  void resume_reading() { resume_reading(ReadStop::pause); }
  /// True when nothing of this session waits to be caught up with on the
  /// loop: it has ended (closed, or its disconnect notice has gone), or it is
  /// not held and no frame or datagram kept by a hold waits. A session whose
  /// reading is paused or parked is settled: what its peer sent waits in the
  /// kernel and goes over with the socket.
  bool settled() const;
  /// Why the session is not settled; nothing when it is.
  std::optional<Unsettled> unsettled() const;
  /// Fills this session's part of `state`, `now_ms` a reading of the clock of
  /// the datagram allowance. For a settled session: a hold is not carried.
  /// What is queued goes into `state.unwritten` framed, after the rest of the
  /// write in flight, as the next writes would have laid it out (encrypted
  /// frames through a copy of the outgoing stream, whose position is the
  /// one exported): the next image writes it as it is. The session itself
  /// does not change but for taking its broadcasts, so that it serves on
  /// should the handover not happen. False, with `state` untouched, when
  /// the session ended as it took them (they took its queue past a bound):
  /// it is not to be handed over.
  bool export_state(SessionState& state, std::int64_t now_ms);
  /// export_state without its last step: what is queued is left for
  /// frame_exported_output(state), which reads nothing but this session's
  /// queue and stream and may run on another thread while the loop waits
  /// for it, so that the server frames many sessions' queues at once.
  bool export_state_unframed(SessionState& state, std::int64_t now_ms);
  /// Appends what is queued to `state.unwritten`, framed as export_state
  /// does, and moves `state.outgoing` and `state.sent_bytes` past it.
  void frame_exported_output(SessionState& state);
  /// The bytes queued and being written, as the queue's bound counts them:
  /// about what frame_exported_output has to frame.
  std::size_t queued_output_bytes() const;
  /// Takes over a session that another process image served: adopts the
  /// descriptor as this session's socket and every field of `state`, at
  /// `now_ms` of the datagram allowance's clock. Throws
  /// boost::system::system_error "assign: ..." for a descriptor that is no
  /// socket, std::invalid_argument for a state no session can be in.
  void restore_state(const SessionState& state, std::int64_t now_ms);
  /// After restore_state, once the loop runs: writes what was handed
  /// over (the rest of the write in flight first) and arms the read loop.
  void resume_restored();

protected:
  /// The session has its first user (set_id); an id never goes back to 0.
  virtual void registered() {}
  /// Clears `online` and hands the handler one disconnect notice; later calls do nothing.
  void disconnect();
  /// Sets the fields of a session that starts serving the peer at `address`:
  /// from now on its commands and its disconnect notice go to the handler.
  void begin_serving(std::string address);

private:
  /// Reads once without blocking and handles what arrived; waits for the
  /// socket when it holds nothing.
  void read_available();
  /// False when a reason in read_stops_ (a hold, a pause, the gate's line)
  /// keeps the session from reading now, the read noted as stopped.
  bool may_read() { return read_stops_.admit(); }
  /// Takes `reason` away; arms the read loop when that was the last reason
  /// and a read had stopped.
  void resume_reading(ReadStop reason);
  /// Parks the read in the handshake gate's line, its budget spent: the
  /// bytes stay in the kernel until the gate runs it.
  void park_read();
  /// read_socket with its time charged to the handshake gate.
  void read_charged();
  /// The read itself: once without blocking, then what arrived is handled.
  void read_socket();
  void wait_readable();
  /// Meters and dispatches each frame completed by `bytes`; false when the
  /// session ended or is held.
  bool handle_bytes(std::string_view bytes);
  /// Meters and dispatches one raw frame; false when nothing after it is to be handled now.
  bool handle_frame(std::string_view raw_frame);
  /// The receive gate for the frame just counted at `now_seconds` (see
  /// SessionServices::receive_limits): false when it banished the session.
  bool pass_receive_gate(std::int64_t now_seconds);
  /// What the reader's outcome means for the read loop: true to go on reading.
  bool after_frames(FrameReader::Outcome outcome);
  /// Hands one raw frame, received at `now_seconds` of this session's clock, to the handler.
  void dispatch(std::string_view raw_frame, std::int64_t now_seconds);
  /// Hands one of the peer's own commands to the handler; what the handler
  /// queues meanwhile answers it.
  void handle_own(Command command);
  /// Appends one frame; an `exempt` frame does not count toward max_queued_write_bytes.
  void queue_payload(const std::string& payload, std::int64_t now_seconds, bool exempt = false);
  /// Meters, bounds and queues one payload (at the hold's mark when
  /// `at_mark`); false when the session is closed for output or was dropped
  /// for the bound.
  bool enqueue(std::string_view payload, std::int64_t now_seconds, bool exempt, bool at_mark);
  /// A broadcast that a take of output_ queues past the soft bound, as a send is.
  bool queue_broadcast(std::string_view payload, std::int64_t now_seconds) override {
    return enqueue(payload, now_seconds, false, false);
  }
  void broadcasts_queued() override { schedule_write(false); }
  /// Arranges the write of what is queued (see WriteState, WriteScheduler);
  /// an `answer` leaves at the end of the pass.
  void schedule_write(bool answer);
  /// The end of a hold: the answer, then what the peer sent meanwhile.
  void release_hold(const Command* answer);
  /// After the hold's end: the rest of the read, the deferred datagrams and the read loop.
  void continue_after_hold();
  void flush();
  void write_scheduled() override { flush(); }
  void gather_output() override;
  void prepare_write(crypto::CfbBatch& batch) override;
  void release_if_idle() override;
  void do_write();
  /// Waits until the socket takes more of the write in flight, from write_offset_.
  void wait_writable();
  /// After a write has taken all of the write buffer.
  void end_write();
  /// After a write that failed with `error`: later frames are dropped, the
  /// disconnect routine runs.
  void end_output(const boost::system::error_code& error);
  /// Before the disconnect routine that a failed read or write runs: a peer
  /// the kernel gave up on (ETIMEDOUT: the dead-peer timeout or the
  /// keep-alive probes, see DeadPeerOptions) is named in one line,
  /// `Connection timed out: ID from ADDR`, within the connection lines'
  /// budget. Nothing for other errors or once the notice has gone.
  void note_lost_peer(const boost::system::error_code& error);
  /// Puts the socket in non-blocking mode once; false (with the error) when it is closed or that fails.
  bool make_non_blocking(boost::system::error_code& error);
  /// Frees output buffers over their kept capacity now, or once the session
  /// has gone a few of its scheduler's intervals without writing.
  void release_when_idle();
  std::int64_t now() const { return services_.clock().count(); }
  void count_received(std::size_t bytes) {
    values_.total_received_bytes += bytes;
    if (services_.stats) services_.stats->tcp_received_bytes += bytes;
  }
  void count_sent(std::size_t bytes) {
    values_.total_sent_bytes += bytes;
    if (services_.stats) services_.stats->tcp_sent_bytes += bytes;
  }
  void count_drop(DropReason reason) {
    if (services_.stats) services_.stats->count_drop(reason);
  }
  /// One of the lines each connection writes once: within the connection
  /// lines' budget when the services have one, else to the log.
  void log_connection_line(const std::string& line);

  // The loop everything of this session runs on, and the connection to the peer.
  boost::asio::io_context& io_context_;
  boost::asio::ip::tcp::socket socket_;
  // The session key, the two streams and the peer's key.
  crypto::SessionCrypto crypto_;
  // What the session needs of the room, given when it was made.
  SessionServices services_;
  // The plain values: the user, the peer's address and port, the streams
  // in use, the accounts made, the byte totals. One member, so that an
  // upgrade carries each of them, and any added later, as it carries the rest.
  SessionValues values_;
  // Where every command of the peer and the disconnect notice go: the
  // services' handler from begin_serving on, none before.
  HandlerPtr handler_;
  // Cleared once the disconnect notice has been handed out.
  bool online_ = true;

  // Bytes received (frames, not datagrams), over a sliding window.
  MeteringWindow receive_window_;
  // Bounded: a peer that sends this much without a terminator is cut off.
  // Keeps the unread rest of a read while the session is held.
  FrameReader frame_reader_{max_unterminated_frame_bytes};
  // Where the output stands (see WriteState).
  WriteState write_state_ = WriteState::idle;
  // The frames queued for the peer and the write that carries them, the
  // send window, and the cursor in the room's broadcasts, each read of them
  // taking the broadcasts first.
  SessionOutput output_;
  // What the socket has taken of the write in flight.
  std::size_t write_offset_ = 0;
  // Why reading is stopped now (a hold, a pause, the gate's line), and
  // whether a read stopped for it.
  ReadStops read_stops_;
  // When the last write started, on the scheduler's clock.
  std::int64_t last_write_ms_ = WriteScheduler::never;
  // output_.writes() when the buffers were listed with the scheduler to be
  // freed once idle; nothing while they are not listed.
  std::optional<std::uint64_t> trim_listed_at_write_;
  // The wait for an answer made off the loop.
  SessionHold hold_;

  // The budget of the lines the peer can cause (log_peer_info, log_peer_error).
  base::LogBudget peer_log_;
  // Login and Register allowed now (take_handshake).
  TokenBucket handshake_bucket_;
  // Commands by datagram allowed now, on the server's monotonic clock. Starts
  // full; a bucket refilled for long enough is full whatever its start.
  TokenBucket datagram_bucket_{datagram_command_burst, datagram_commands_per_second, milliseconds_per_second, 0};
};

}  // namespace network
