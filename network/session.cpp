#include "network/session.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <iostream>
#include <memory>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "base/logger.hpp"
#include "network/encoding.hpp"
#include "network/frame.hpp"
#include "network/handshake_gate.hpp"
#include "protocol/protocol.hpp"

namespace network {

namespace {

// An abortive close: the socket is reset rather than shut down in order, so
// the kernel frees at once what it still holds for the peer, instead of
// keeping it for minutes for a peer that does not read, and the peer sees
// the end at once.
void prepare_reset(boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ignored;
  if (socket.is_open()) socket.set_option(boost::asio::socket_base::linger(true, 0), ignored);
}

}  // namespace

Session::Session(boost::asio::io_context& io_context, SessionServices services)
    : io_context_(io_context),
      socket_(io_context),
      services_(std::move(services)),
      receive_window_(now()),
      output_(*this, values_, write_state_, now()),
      handshake_bucket_(handshake_burst_commands, 1, handshake_seconds_per_command, now()) {
  if (services_.queue_total) output_.queue().share_total(services_.queue_total);
}

void Session::begin_serving(std::string address) {
  online_ = true;
  values_.address = std::move(address);
  handler_ = services_.handler;
}

Session::~Session() {
  output_.leave();
  // Closing can fail only on a descriptor we no longer own; nothing is left to report it to.
  boost::system::error_code ignored;
  socket_.close(ignored);
}

void Session::close() {
  boost::system::error_code error;
  socket_.close(error);
  if (error) throw boost::system::system_error(error, "close");
}

void Session::close_or_drop() {
  try {
    close();
  } catch (const boost::system::system_error& error) {
    drop(error.what());
  }
}

void Session::abort_connection() {
  prepare_reset(socket_);
  close_or_drop();
}

void Session::abandon(const std::string& error_text) {
  handler_.reset();
  drop(error_text);
}

void Session::drop(const std::string& error_text) {
  // What was broadcast before goes into the queue that is now discarded, as
  // it would have been queued already; should that take the queue past its
  // bound, the session is dropped for it and is not dropped twice.
  const bool was_closed = write_state_ == WriteState::closed;
  OutputQueue& queue = output_.queue();
  if (!was_closed && write_state_ == WriteState::closed) return;
  if (!error_text.empty()) base::log_error(error_text);
  prepare_reset(socket_);
  boost::system::error_code ignored;
  socket_.close(ignored);
  write_state_ = WriteState::closed;
  queue.clear();
  // Posted: a drop can happen inside the command handler (a send that
  // overflows the queue), which must not be re-entered with the notice.
  auto self(shared_from_this());
  boost::asio::post(io_context_, [this, self]() { disconnect(); });
}

namespace {

// Reads land here rather than in a buffer per session: the loop thread
// handles one read at a time, and an idle session then holds no read buffer
// at all. One per thread, because each server runs its own loop thread.
char* read_scratch() {
  thread_local std::unique_ptr<char[]> scratch;
  if (!scratch) scratch = std::make_unique<char[]>(read_chunk_bytes);
  return scratch.get();
}

}  // namespace

void Session::read_next() {
  auto self(shared_from_this());
  boost::asio::post(io_context_, [this, self]() { read_available(); });
}


void Session::wait_readable() {
  auto self(shared_from_this());
  socket_.async_wait(boost::asio::socket_base::wait_read, [this, self](const boost::system::error_code& error) {
    if (error) {
      disconnect();
      return;
    }
    read_available();
  });
}

void Session::read_available() {
  if (!may_read()) return;
  HandshakeGate* const gate = services_.handshake_gate;
  if (gate && in_handshake()) {
    if (!gate->admits()) {
      park_read();
      return;
    }
    read_charged();
    return;
  }
  if (gate) gate->note_player();
  read_socket();
}

void Session::park_read() {
  read_stops_.stop(ReadStop::gate);
  read_stops_.stopped_reading();
  services_.handshake_gate->park(shared_from_this());
}

void Session::read_parked() {
  // Another reason may stop reading still: its end arms the read.
  if (!read_stops_.resume(ReadStop::gate)) return;
  read_charged();
}

void Session::resume_reading(ReadStop reason) {
  if (read_stops_.resume(reason)) read_next();
}

void Session::read_charged() {
  // The gate outlives the session's reads; the session may end in this one.
  HandshakeGate* const gate = services_.handshake_gate;
  const std::int64_t start = gate->now();
  read_socket();
  gate->charge(start);
}

void Session::read_socket() {
  boost::system::error_code error;
  // Without this a read of an empty socket would block the loop.
  if (!make_non_blocking(error)) {
    disconnect();
    return;
  }
  char* const scratch = read_scratch();
  const std::size_t size = socket_.read_some(boost::asio::buffer(scratch, read_chunk_bytes), error);
  if (error == boost::asio::error::would_block || error == boost::asio::error::try_again) {
    // The socket is drained, so the next arrival raises a fresh readiness event.
    wait_readable();
    return;
  }
  if (error) {
    note_lost_peer(error);
    disconnect();
    return;
  }
  count_received(size);
  if (!handle_bytes(std::string_view(scratch, size))) return;
  // Posted, not looped: the writes that these frames queued go out before the
  // next read, each receiver's frames of this pass in one call.
  read_next();
}

bool Session::handle_bytes(std::string_view bytes) {
  return after_frames(frame_reader_.feed(bytes, [this](std::string_view raw_frame) { return handle_frame(raw_frame); }));
}

bool Session::handle_frame(std::string_view raw_frame) {
  // An empty frame is metered as its terminator's byte, so that a flood of
  // bare terminators raises the rate like any other traffic.
  const std::int64_t now_seconds = now();
  receive_window_.add(static_cast<std::int64_t>(raw_frame.empty() ? 1 : raw_frame.size()), now_seconds);
  if (!pass_receive_gate(now_seconds)) return false;
  dispatch(raw_frame, now_seconds);
  // A gate may have closed us while handling the frame: what else the peer
  // sent is not looked at. A hold keeps it in the reader for the hold's end.
  return socket_.is_open() && !hold_.held();
}

bool Session::pass_receive_gate(std::int64_t now_seconds) {
  const base::Config* const receive_limits = services_.receive_limits;
  if (!receive_limits) return true;
  // Decided before the frame is decoded: a flood of frames that hold nothing,
  // or nothing that decodes, is banished after as many bytes as a flood of
  // commands, and the frame that banishes is not decoded at all. Compared as
  // filter_command compares, so a command's fate is the same whichever gate
  // decides it.
  const double rate = receive_window_.rate(now_seconds);
  if (static_cast<double>(receive_limits->receive_limit_2()) < rate) {
    if (services_.stats) ++services_.stats->banishments;
    log_connection_line(base::format_message("Banished session: %d from %s", values_.id, values_.address));
    abort_connection();
    return false;
  }
  // Above receive_limit_1 a command is dropped with its line by
  // filter_command; anything else reaches no handler anyway. The frame is
  // still decoded, so that the inbound stream moves past an encrypted one
  // as the peer's did.
  return true;
}

bool Session::after_frames(FrameReader::Outcome outcome) {
  switch (outcome) {
    case FrameReader::Outcome::done:
      return true;
    case FrameReader::Outcome::stopped:
      if (hold_.held() && socket_.is_open()) {
        // The hold's end arms the read loop again.
        read_stops_.stopped_reading();
        return false;
      }
      disconnect();
      return false;
    case FrameReader::Outcome::overlong:
      drop(base::format_message("Frame longer than %d bytes from %s", max_unterminated_frame_bytes, values_.address));
      return false;
  }
  return false;
}

void Session::dispatch(std::string_view raw_frame, std::int64_t now_seconds) {
  peer_log_.tick(now_seconds);
  if (raw_frame.empty()) {
    log_peer_error("Too short data");
    return;
  }
  if (!handler_) return;
  std::string bytes = unstuff(raw_frame);
  // Only the peer writes on its connection: once it encrypts a frame, its
  // plain datagrams are somebody else's.
  if (!bytes.empty() && static_cast<std::uint8_t>(bytes[0]) == ombrelin::protocol::encrypted_marker)
    values_.inbound_encrypted = true;
  auto decoded = decode_payload(std::move(bytes), &crypto_.decryptor());
  // An undecodable frame is the peer's fault; it is dropped without a line so
  // that a peer cannot decide how much we log.
  if (!decoded) return;
  handle_own(Command(decoded->header, std::move(decoded->body), shared_from_this()));
}

void Session::handle_own(Command command) {
  if (!handler_) return;
  const HandlerPtr handler = handler_;
  // Nothing is framed while the handler runs, so the queue only grows by
  // what the handler queues (or empties when the session is dropped).
  const std::size_t queued_before = output_.queue().frame_count();
  if (write_state_ == WriteState::idle) write_state_ = WriteState::answering;
  (*handler)(std::move(command));
  if (write_state_ == WriteState::answering) write_state_ = WriteState::idle;
  // Broadcasts that reached this session while its handler ran are part of
  // the answer, as they were queued meanwhile.
  // A peer waiting for an answer (a handshake is four exchanges) is not made
  // to wait for the end of its interval as well, even when other output
  // already waits for it.
  if (output_.queue().frame_count() > queued_before) schedule_write(true);
}

void Session::send(const Command& command) { send_payload(encode_payload(command.header(), command.body())); }

void Session::send_payload(const std::string& payload) { send_payload(payload, now()); }

void Session::send_payload(const std::string& payload, std::int64_t now_seconds) {
  if (io_context_.get_executor().running_in_this_thread()) {
    queue_payload(payload, now_seconds);
    return;
  }
  auto self(shared_from_this());
  boost::asio::post(io_context_, [this, self, payload, now_seconds]() { queue_payload(payload, now_seconds); });
}

void Session::send_state_answer(const std::vector<Command>& commands) {
  // A second answer while one still waits counts in full.
  const bool exempt = output_.queue().exemption_free();
  const std::int64_t now_seconds = now();
  for (const auto& command : commands) {
    queue_payload(encode_payload(command.header(), command.body()), now_seconds, exempt);
  }
}

void Session::queue_payload(const std::string& payload, std::int64_t now_seconds, bool exempt) {
  if (enqueue(payload, now_seconds, exempt, false)) schedule_write(false);
}

bool Session::enqueue(std::string_view payload, std::int64_t now_seconds, bool exempt, bool at_mark) {
  // What was broadcast before goes first.
  OutputQueue& queue = output_.queue();
  if (write_state_ == WriteState::closed) return false;
  const bool encrypted = values_.encrypt_outgoing;
  const OutputQueue::Pushed pushed =
      at_mark ? queue.push_at_mark(payload, encrypted, now_seconds) : queue.push(payload, encrypted, exempt, now_seconds);
  output_.send_window().add(static_cast<std::int64_t>(pushed.frame_bytes), now_seconds);
  if (!pushed.accepted) {
    drop(base::format_message("Write queue over %d bytes for %s", pushed.bound_bytes, values_.address));
    return false;
  }
  // Looked at again a moment later, so that a peer that stays behind is cut
  // off even when nothing more is queued for it (see release_if_idle).
  if (queue.past_soft()) release_when_idle();
  return true;
}

void Session::schedule_write(bool answer) {
  // A held session writes nothing until its answer is queued ahead of what waits.
  if (hold_.held()) return;
  switch (write_state_) {
    case WriteState::idle:
      break;
    case WriteState::listed:
      // Listed for the end of its interval: an answer lists it again, for the end of the pass.
      if (answer && services_.write_scheduler) break;
      return;
    case WriteState::answering:
    case WriteState::answer_listed:
    case WriteState::writing:
    case WriteState::closed:
      return;
  }
  // The write starts after the current pass of the loop at the earliest, so
  // that every frame queued in this pass goes out in the same system call.
  if (WriteScheduler* const scheduler = services_.write_scheduler) {
    write_state_ = answer ? WriteState::answer_listed : WriteState::listed;
    scheduler->schedule(shared_from_this(), answer ? WriteScheduler::never : last_write_ms_);
    return;
  }
  write_state_ = WriteState::listed;
  auto self(shared_from_this());
  boost::asio::post(io_context_, [this, self]() { flush(); });
}

void Session::flush() {
  // An answer's early write and the interval's end may both come: the later finds the
  // queue empty, or takes what was queued since.
  if (write_state_ == WriteState::listed || write_state_ == WriteState::answer_listed) write_state_ = WriteState::idle;
  if (write_state_ != WriteState::idle) return;
  // A handshake's answers cost the loop as much as its reads (a loopback
  // send runs the receiver's side too): they count toward the same budget.
  if (HandshakeGate* const gate = services_.handshake_gate; gate && in_handshake()) {
    const std::int64_t start = gate->now();
    do_write();
    gate->charge(start);
    return;
  }
  do_write();
}

void Session::gather_output() {
  // The broadcasts since the last write join this one, copied from the log
  // while it is hot, and are encrypted side by side with the other writers'.
  output_.take_broadcasts();
}

void Session::prepare_write(crypto::CfbBatch& batch) {
  // Only a session that flush() and do_write() will let write now: what it
  // hands over is encrypted before anything else of this pass runs.
  const bool will_write = write_state_ == WriteState::idle || write_state_ == WriteState::listed ||
                          write_state_ == WriteState::answer_listed;
  if (!will_write || hold_.held()) return;
  OutputQueue& queue = output_.queue();
  if (!queue.empty()) queue.seal(batch, crypto_.encryptor());
}

void Session::do_write() {
  OutputQueue& queue = output_.queue();
  // A write armed before a hold began takes nothing until it ends.
  if (queue.empty() || hold_.held()) return;
  const std::size_t stuffing = queue.frame_into_write(crypto_.encryptor());
  if (stuffing > 0) output_.send_window().add(static_cast<std::int64_t>(stuffing), now());
  const WriteBuffer& writing = queue.write_buffer();
  // Most writes are taken whole by the socket at once; an operation is armed
  // only for what it did not take.
  boost::system::error_code error;
  std::size_t written = 0;
  if (services_.write_scheduler) last_write_ms_ = services_.write_scheduler->now();
  if (make_non_blocking(error)) written = socket_.write_some(boost::asio::buffer(writing.data(), writing.size()), error);
  if (error == boost::asio::error::would_block || error == boost::asio::error::try_again) error.clear();
  count_sent(written);
  if (error) {
    end_output(error);
    return;
  }
  if (written == writing.size()) {
    end_write();
    return;
  }
  // The rest goes as the socket takes it; the offset says how far it got,
  // so that a handover to another image knows what is still to be written.
  write_state_ = WriteState::writing;
  write_offset_ = written;
  wait_writable();
}

void Session::wait_writable() {
  auto self(shared_from_this());
  socket_.async_wait(boost::asio::socket_base::wait_write, [this, self](boost::system::error_code error) {
    if (!error) {
      const WriteBuffer& writing = output_.queue().write_buffer();
      const std::size_t written =
          socket_.write_some(boost::asio::buffer(writing.data() + write_offset_, writing.size() - write_offset_), error);
      if (error == boost::asio::error::would_block || error == boost::asio::error::try_again) {
        wait_writable();
        return;
      }
      count_sent(written);
      if (!error) {
        write_offset_ += written;
        if (write_offset_ < writing.size()) {
          wait_writable();
          return;
        }
      }
    }
    if (write_state_ == WriteState::writing) write_state_ = WriteState::idle;
    end_write();
    if (error) {
      end_output(error);
      return;
    }
    if (write_state_ == WriteState::idle) do_write();
  });
}

void Session::end_write() {
  output_.queue().end_write();
  release_when_idle();
}

void Session::end_output(const boost::system::error_code& error) {
  OutputQueue& queue = output_.queue();
  write_state_ = WriteState::closed;
  queue.clear();
  release_when_idle();
  note_lost_peer(error);
  disconnect();
}

void Session::note_lost_peer(const boost::system::error_code& error) {
  // Once: the read and the write may both see the end, and a session already
  // gone has had its line (or another cause).
  if (!online_ || error != boost::asio::error::timed_out) return;
  log_connection_line(base::format_message("Connection timed out: %d from %s", values_.id, values_.address));
}

void Session::log_connection_line(const std::string& line) {
  if (services_.connection_log) {
    services_.connection_log->info(line);
  } else {
    base::log_info(line);
  }
}

bool Session::make_non_blocking(boost::system::error_code& error) {
  if (!socket_.is_open()) {
    error = boost::asio::error::bad_descriptor;
    return false;
  }
  if (!socket_.non_blocking()) socket_.non_blocking(true, error);
  return !error;
}

void Session::release_when_idle() {
  WriteScheduler* const scheduler = services_.write_scheduler;
  OutputQueue& queue = output_.queue();
  // With the scheduler, an idle session gives back all of its room (see release_if_idle).
  if (!(scheduler ? queue.holds_room() : queue.holds_spare_room())) return;
  if (!scheduler || write_state_ == WriteState::closed) {
    queue.trim();
    return;
  }
  // A session that receives a stream would otherwise free and allocate its
  // buffers at every write; it keeps them until a few intervals pass without a write.
  if (trim_listed_at_write_) return;
  trim_listed_at_write_ = queue.writes();
  scheduler->release_later(shared_from_this());
}

void Session::release_if_idle() {
  OutputQueue& queue = output_.queue();
  const bool wrote = trim_listed_at_write_ && *trim_listed_at_write_ != queue.writes();
  trim_listed_at_write_.reset();
  if (write_state_ == WriteState::closed) {
    queue.trim();
    return;
  }
  if (const std::size_t bound = queue.bound_passed(now())) {
    drop(base::format_message("Write queue over %d bytes for %s", bound, values_.address));
    return;
  }
  // Still writing, or still behind: another look later.
  if (wrote || queue.past_soft()) {
    release_when_idle();
    return;
  }
  queue.release_room();
}

void Session::send_now(const Command& command) {
  MeteringWindow& send_window = output_.send_window();
  std::string frame;
  const auto frame_bytes = append_frame(frame, encode_payload(command.header(), command.body()),
                                        values_.encrypt_outgoing ? &crypto_.encryptor() : nullptr);
  send_window.add(static_cast<std::int64_t>(frame_bytes), now());
  boost::system::error_code error;
  count_sent(boost::asio::write(socket_, boost::asio::buffer(frame), error));
  if (error) std::cout << "write: " << error.message() << std::endl;
}

double Session::receive_rate() const { return receive_window_.rate(now()); }

double Session::send_rate() { return send_rate(now()); }

double Session::send_rate(std::int64_t now_seconds) { return output_.send_window().rate(now_seconds); }

void Session::reset_received_bytes() { receive_window_.reset_count(); }

bool Session::settled() const { return !unsettled(); }

std::optional<Unsettled> Session::unsettled() const {
  // An ended session's reader may have stopped for good (the frame that
  // closed it had others after it): nothing of it will be handled any more.
  if (!online_ || !socket_.is_open()) return std::nullopt;
  if (hold_.held()) return Unsettled::held;
  if (frame_reader_.stopped() || hold_.has_deferred()) return Unsettled::kept_input;
  return std::nullopt;
}

void Session::disconnect() {
  if (!online_) return;
  online_ = false;
  peer_log_.flush();
  if (!handler_) return;
  const HandlerPtr handler = handler_;
  (*handler)(Command::disconnect_notice(values_.id > 0 ? encode_u32(static_cast<std::uint32_t>(values_.id)) : std::string()));
}

}  // namespace network
