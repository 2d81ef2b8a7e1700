#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "base/log_budget.hpp"
#include "crypto/session_crypto.hpp"
#include "network/clock.hpp"
#include "network/command.hpp"
#include "network/frame_reader.hpp"
#include "network/metering_window.hpp"
#include "network/token_bucket.hpp"
#include "network/write_scheduler.hpp"

namespace network {

/// The function every decoded command is handed to.
using Handler = std::function<void(Command)>;
using HandlerPtr = std::shared_ptr<Handler>;

/// Bytes a peer may send without a terminator before it is disconnected.
constexpr std::size_t max_unterminated_frame_bytes = 64 * 1024;
/// Bytes taken from a socket per read: whatever the peer sent since the last
/// pass, up to this, is read by one system call.
constexpr std::size_t read_chunk_bytes = 64 * 1024;
/// Bytes queued for a peer and not yet written before it is disconnected.
constexpr std::size_t max_queued_write_bytes = 1024 * 1024;
constexpr std::int32_t default_send_limit = 999999;
/// Login and Register are costly (a Register seals and signs), so a session
/// may send this many of them in a burst ...
constexpr std::int64_t handshake_burst_commands = 4;
/// ... and then one per this many seconds.
constexpr std::int64_t handshake_seconds_per_command = 5;
/// Accounts that one connection may create with Register.
constexpr int max_accounts_per_session = 4;
/// Output buffer capacity a session keeps once everything queued is written
/// and it has stopped writing (see release_when_idle).
constexpr std::size_t kept_output_capacity_bytes = 4 * 1024;
/// Datagrams of a held session (hold_for_answer) kept until the hold ends;
/// later ones are dropped, as the datagram allowance would drop a burst.
constexpr std::size_t max_deferred_datagrams = 100;

/// The bytes of one write, laid out in place: growing it leaves the new room
/// uninitialised, since the frames are written straight into it.
class WriteBuffer {
public:
  /// Room for `bytes` from the start, for a buffer that holds nothing; a
  /// larger room than held so far is allocated anew.
  char* room_for(std::size_t bytes) {
    if (bytes > capacity_) {
      data_.reset(new char[bytes]);
      capacity_ = bytes;
    }
    return data_.get();
  }
  void set_size(std::size_t size) { size_ = size; }
  void clear() { size_ = 0; }
  /// Frees the room (the buffer must be empty).
  void release() {
    data_.reset();
    capacity_ = 0;
  }
  const char* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t capacity() const { return capacity_; }

private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

/// Represents one connected TCP peer: frames in and out, metering, the
/// disconnect notice, and the per-player fields the game keeps on it.
/// Everything here runs on the network loop's thread and takes no lock.
class Session : public std::enable_shared_from_this<Session>, public ScheduledWriter {
public:
  explicit Session(boost::asio::io_context& io_context, SecondsClock clock = steady_seconds);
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
  /// From now on queued frames are written when `scheduler` says (a busy
  /// session's output is gathered over a few milliseconds); without one,
  /// at the end of each pass of the loop. The scheduler must outlive the
  /// session's use of the loop.
  void set_write_scheduler(WriteScheduler* scheduler) { write_scheduler_ = scheduler; }

  boost::asio::ip::tcp::socket& socket() { return socket_; }
  crypto::SessionCrypto& crypto() { return crypto_; }

  void enable_outgoing_encryption() { encrypt_outgoing_ = true; }
  bool encrypts_outgoing() const { return encrypt_outgoing_; }

  double receive_rate() const;
  double send_rate() const;
  /// send_rate at `now_seconds` of this session's clock.
  double send_rate(std::int64_t now_seconds) const;
  void reset_received_bytes();
  /// The metering windows' counts and starts (seconds of the session's clock).
  std::int64_t received_bytes() const { return receive_window_.bytes(); }
  std::int64_t receive_window_start() const { return receive_window_.start_seconds(); }
  std::int64_t sent_bytes() const { return send_window_.bytes(); }
  std::int64_t send_window_start() const { return send_window_.start_seconds(); }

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

  /// Per-player fields.
  void set_handler(HandlerPtr handler) { handler_ = std::move(handler); }
  std::string address() const { return address_; }
  std::uint16_t udp_port() const { return udp_port_; }
  void set_udp_port(std::uint16_t port) { udp_port_ = port; }
  bool online() const { return online_; }
  std::int32_t id() const { return id_; }
  void set_id(std::int32_t id) { id_ = id; }
  std::uint8_t group() const { return group_; }
  std::int32_t send_limit() const { return send_limit_; }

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
  int accounts_created() const { return accounts_created_; }
  void count_account_created() { ++accounts_created_; }
  /// As send for each command in turn, for an answer whose size the server's
  /// state decides rather than the peer (the Revision of every account after
  /// Join): its frames do not count toward max_queued_write_bytes while it is
  /// the only such answer waiting. One queued while another still waits counts
  /// in full, so a peer that asks again without reading is still cut off.
  void send_state_answer(const std::vector<Command>& commands);

  /// Holds the session while its answer to the command being handled is made
  /// off the loop (a Register's signature): nothing more the peer sent is
  /// handled (the rest of the current read waits in the session, reading
  /// stops), nothing is written, and frames queued meanwhile wait in the
  /// queue, unencrypted and counting toward max_queued_write_bytes, behind
  /// the place kept for the answer.
  void hold_for_answer();
  bool held_for_answer() const { return held_; }
  /// Ends the hold: puts `answer` ahead of what was queued during the hold and writes;
  /// then handles what the peer sent meanwhile, as if it had just arrived.
  void release_with_answer(const Command& answer);
  /// Ends the hold as release_with_answer does, with no answer to queue.
  void release_without_answer();
  /// While held, keeps `task` (a datagram of this peer's) to run once the
  /// hold has ended and the frames read before it were handled; false (the
  /// task dropped) when max_deferred_datagrams wait already.
  bool defer_while_held(std::function<void()> task);
  /// The loop this session runs on.
  boost::asio::io_context& io_context() { return io_context_; }

protected:
  /// Clears `online` and hands the handler one disconnect notice; later calls do nothing.
  void disconnect();

  /// Reads once without blocking and handles what arrived; waits for the
  /// socket when it holds nothing.
  void read_available();
  void wait_readable();
  /// Meters and dispatches each frame completed by `bytes`; false when the session ended.
  bool handle_bytes(std::string_view bytes);
  /// Hands one raw frame, received at `now_seconds` of this session's clock, to the handler.
  void dispatch(std::string_view raw_frame, std::int64_t now_seconds);
  /// Appends one frame; an `exempt` frame does not count toward max_queued_write_bytes.
  void queue_payload(const std::string& payload, std::int64_t now_seconds, bool exempt = false);
  /// Encrypts, frames and stuffs every queued payload into writing_, in order.
  void frame_queued();
  void clear_queue();
  /// Meters, bounds and puts one payload among the queued ones, before the
  /// `at_frame`-th (which starts at byte `at_byte`); false when the session
  /// is closed for output or was dropped for the bound.
  bool enqueue(const std::string& payload, std::int64_t now_seconds, bool exempt, std::size_t at_frame,
               std::size_t at_byte);
  /// Arranges the write of what is queued (see WriteScheduler).
  void schedule_write();
  /// Keeps what `bytes` holds after its `frames`-th terminator for after the hold.
  void park_input(std::string_view bytes, std::size_t frames);
  /// The end of a hold: the held frames, then the rest of the read, the
  /// deferred datagrams and the read loop.
  void release_hold(const Command* answer);
  void continue_after_hold();
  void flush();
  void write_scheduled() override { flush(); }
  void release_if_idle() override;
  void do_write();
  /// After a write has taken all of writing_.
  void end_write();
  /// After a failed write: later frames are dropped, the disconnect routine runs.
  void end_output();
  /// Puts the socket in non-blocking mode once; false (with the error) when it is closed or that fails.
  bool make_non_blocking(boost::system::error_code& error);
  /// Frees output buffers over their kept capacity now, or once the session
  /// has gone a few of its scheduler's intervals without writing.
  void release_when_idle();
  void release_buffers();
  std::int64_t now() const { return clock_(); }

  // The connection and the fields the game reads and sets through the calls above.
  boost::asio::io_context& io_context_;
  boost::asio::ip::tcp::socket socket_;
  crypto::SessionCrypto crypto_;
  bool encrypt_outgoing_ = false;
  HandlerPtr handler_;
  std::string address_;
  std::uint16_t udp_port_ = 0;
  bool online_ = true;
  std::int32_t send_limit_ = default_send_limit;
  std::int32_t id_ = 0;
  std::uint8_t group_ = 0;

  SecondsClock clock_;
  MeteringWindow receive_window_;
  MeteringWindow send_window_;
  // Bounded: a peer that sends this much without a terminator is cut off.
  FrameReader frame_reader_{max_unterminated_frame_bytes};
  // Payloads queued since the last write started, end to end and not yet
  // encrypted, and the size of each (with queued_encrypted_bit for those
  // that go out encrypted). The next write takes all of them, in order.
  std::string queued_payloads_;
  std::vector<std::uint32_t> queued_sizes_;
  // Bytes the queued frames take: marker, payload and terminator, and the
  // stuffing where it is known (clear frames).
  std::size_t queued_bytes_ = 0;
  // The framed bytes of the write in flight (empty between writes), and the
  // queued_bytes_ of its frames.
  WriteBuffer writing_;
  std::size_t writing_queued_bytes_ = 0;
  bool write_in_flight_ = false;
  // Set from the first frame queued until the write that takes it starts.
  bool flush_posted_ = false;
  // Set once writing has failed or the queue overflowed: later frames are dropped.
  bool output_closed_ = false;
  // Bytes of a state answer (send_state_answer) among the queued frames and in writing_.
  std::size_t exempt_queued_bytes_ = 0;
  std::size_t exempt_writing_bytes_ = 0;
  WriteScheduler* write_scheduler_ = nullptr;
  // When the last write started, on the scheduler's clock.
  std::int64_t last_write_ms_ = WriteScheduler::never;
  // Set while the handler handles this session's own command (and while a
  // held answer is queued): what is queued then answers a peer that waits
  // for it, and goes out at the end of the pass however busy the session.
  bool answering_ = false;
  // Set from an answer's flush being scheduled for the end of the pass until a flush runs.
  bool answer_flush_posted_ = false;
  bool release_listed_ = false;
  bool wrote_since_release_listed_ = false;

  bool held_ = false;
  // Set when the read loop stopped for a hold: nothing is armed to read.
  bool reading_parked_ = false;
  // What a read brought after the frame that started the hold.
  std::string parked_input_;
  // Where the queue stood when the hold began: the answer goes there.
  std::size_t hold_mark_frames_ = 0;
  std::size_t hold_mark_bytes_ = 0;
  std::vector<std::function<void()>> deferred_datagrams_;

  base::LogBudget peer_log_;
  TokenBucket handshake_bucket_;
  int accounts_created_ = 0;
};

}  // namespace network
