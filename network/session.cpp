#include "network/session.hpp"

#include <chrono>
#include <memory>
#include <iostream>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "base/logger.hpp"
#include "network/encoding.hpp"
#include "network/frame.hpp"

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

Session::Session(boost::asio::io_context& io_context, SecondsClock clock)
    : io_context_(io_context),
      socket_(io_context),
      clock_(std::move(clock)),
      receive_window_(clock_()),
      send_window_(clock_()),
      handshake_bucket_(handshake_burst_commands, 1, handshake_seconds_per_command, clock_()) {}

Session::~Session() {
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

void Session::drop(const std::string& error_text) {
  if (!error_text.empty()) base::log_error(error_text);
  prepare_reset(socket_);
  boost::system::error_code ignored;
  socket_.close(ignored);
  output_closed_ = true;
  clear_queue();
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
  if (held_) {
    // The hold's end starts reading again.
    reading_parked_ = true;
    return;
  }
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
    disconnect();
    return;
  }
  if (!handle_bytes(std::string_view(scratch, size))) return;
  // Posted, not looped: the writes that these frames queued go out before the
  // next read, each receiver's frames of this pass in one call.
  read_next();
}

bool Session::handle_bytes(std::string_view bytes) {
  std::size_t frames = 0;
  const auto outcome = frame_reader_.feed(bytes, [this, bytes, &frames](std::string_view raw_frame) {
    ++frames;
    // An empty frame is metered as its terminator's byte, so that a flood of
    // bare terminators raises the rate like any other traffic.
    const std::int64_t now_seconds = now();
    receive_window_.add(static_cast<std::int64_t>(raw_frame.empty() ? 1 : raw_frame.size()), now_seconds);
    dispatch(raw_frame, now_seconds);
    // A gate may have closed us while handling the frame; what else the peer sent is not looked at.
    if (!socket_.is_open()) return false;
    if (held_) {
      park_input(bytes, frames);
      return false;
    }
    return true;
  });
  switch (outcome) {
    case FrameReader::Outcome::done:
      return true;
    case FrameReader::Outcome::stopped:
      if (held_ && socket_.is_open()) return false;
      disconnect();
      return false;
    case FrameReader::Outcome::overlong:
      drop(base::format_message("Frame longer than %d bytes from %s", max_unterminated_frame_bytes, address_));
      return false;
  }
  return false;
}

namespace {

// Sets a flag for the life of a scope and puts back what it was.
class FlagScope {
public:
  explicit FlagScope(bool& flag) : flag_(flag), before_(flag) { flag_ = true; }
  ~FlagScope() { flag_ = before_; }
  FlagScope(const FlagScope&) = delete;
  FlagScope& operator=(const FlagScope&) = delete;

private:
  bool& flag_;
  bool before_;
};

}  // namespace

void Session::dispatch(std::string_view raw_frame, std::int64_t now_seconds) {
  peer_log_.tick(now_seconds);
  if (raw_frame.empty()) {
    log_peer_error("Too short data");
    return;
  }
  if (!handler_) return;
  auto decoded = decode_payload(unstuff(raw_frame), &crypto_.decryptor());
  // An undecodable frame is the peer's fault; it is dropped without a line so
  // that a peer cannot decide how much we log.
  if (!decoded) return;
  const HandlerPtr handler = handler_;
  const FlagScope answering(answering_);
  (*handler)(Command(decoded->header, std::move(decoded->body), shared_from_this()));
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
  const bool exempt = exempt_queued_bytes_ == 0 && exempt_writing_bytes_ == 0;
  const std::int64_t now_seconds = now();
  for (const auto& command : commands) {
    queue_payload(encode_payload(command.header(), command.body()), now_seconds, exempt);
  }
}

void Session::hold_for_answer() {
  held_ = true;
  // Frames queued from here on wait behind the answer.
  hold_mark_frames_ = queued_sizes_.size();
  hold_mark_bytes_ = queued_payloads_.size();
}

void Session::release_with_answer(const Command& answer) { release_hold(&answer); }

void Session::release_without_answer() { release_hold(nullptr); }

bool Session::defer_while_held(std::function<void()> task) {
  if (deferred_datagrams_.size() >= max_deferred_datagrams) return false;
  deferred_datagrams_.push_back(std::move(task));
  return true;
}

void Session::park_input(std::string_view bytes, std::size_t frames) {
  // Each frame handed out ended at the next terminator of this read (the
  // first one may have begun in an earlier read).
  std::size_t end = 0;
  for (std::size_t i = 0; i < frames; ++i) end = bytes.find(frame_terminator, end) + 1;
  parked_input_.assign(bytes.substr(end));
  reading_parked_ = true;
}

void Session::release_hold(const Command* answer) {
  held_ = false;
  // The answer goes before what was queued during the hold, as it would have
  // had it been made at once; then all of it leaves as an answer does.
  const FlagScope answering(answering_);
  if (answer) {
    enqueue(encode_payload(answer->header(), answer->body()), now(), false, hold_mark_frames_, hold_mark_bytes_);
  }
  if (!queued_sizes_.empty()) schedule_write();
  auto self(shared_from_this());
  boost::asio::post(io_context_, [this, self]() { continue_after_hold(); });
}

void Session::continue_after_hold() {
  if (held_ || !online_) return;
  if (!socket_.is_open()) {
    // Closed during the hold, with no read armed that would see it.
    disconnect();
    return;
  }
  if (!parked_input_.empty()) {
    std::string rest;
    rest.swap(parked_input_);
    // False when the session ended or is held again; that hold's end goes on from there.
    if (!handle_bytes(rest)) return;
  }
  std::vector<std::function<void()>> datagrams;
  datagrams.swap(deferred_datagrams_);
  // A datagram that holds the session again makes the ones after it wait again, in order.
  for (auto& datagram : datagrams) datagram();
  if (held_ || !reading_parked_) return;
  reading_parked_ = false;
  read_next();
}

namespace {

// Marks a queued payload that goes out encrypted; the other bits hold its size.
constexpr std::uint32_t queued_encrypted_bit = 0x80000000u;
constexpr std::size_t max_queued_payload_bytes = queued_encrypted_bit - 1;
/// Capacity, in frames, of the list of queued sizes that a session keeps once idle.
constexpr std::size_t kept_queued_frames = 32;

}  // namespace

void Session::queue_payload(const std::string& payload, std::int64_t now_seconds, bool exempt) {
  if (enqueue(payload, now_seconds, exempt, queued_sizes_.size(), queued_payloads_.size())) schedule_write();
}

bool Session::enqueue(const std::string& payload, std::int64_t now_seconds, bool exempt, std::size_t at_frame,
                      std::size_t at_byte) {
  if (output_closed_) return false;
  // Frames are encrypted in the order they are queued, when the write that
  // takes them starts: one pass of the stream over all of them costs far
  // less than one per frame, and the bytes are the same.
  const bool encrypted = encrypt_outgoing_;
  // The frame's length: the marker of an encrypted frame, the payload and the
  // terminator. The stuffing of a clear frame is known now; that of an
  // encrypted one once it is encrypted, and it is metered then.
  std::size_t frame_bytes = payload.size() + (encrypted ? 2 : 1);
  if (!encrypted) frame_bytes += stuffing_added_bytes(payload);
  send_window_.add(static_cast<std::int64_t>(frame_bytes), now_seconds);
  if (exempt) exempt_queued_bytes_ += frame_bytes;
  queued_bytes_ += frame_bytes;
  const std::size_t counted = queued_bytes_ + writing_queued_bytes_ - exempt_queued_bytes_ - exempt_writing_bytes_;
  if (counted > max_queued_write_bytes || payload.size() > max_queued_payload_bytes) {
    clear_queue();
    drop(base::format_message("Write queue over %d bytes for %s", max_queued_write_bytes, address_));
    return false;
  }
  const std::uint32_t entry = static_cast<std::uint32_t>(payload.size()) | (encrypted ? queued_encrypted_bit : 0);
  if (at_frame == queued_sizes_.size()) {
    queued_payloads_.append(payload);
    queued_sizes_.push_back(entry);
  } else {
    queued_payloads_.insert(at_byte, payload);
    queued_sizes_.insert(queued_sizes_.begin() + static_cast<std::ptrdiff_t>(at_frame), entry);
  }
  return true;
}

void Session::schedule_write() {
  // A held session writes nothing until its answer is queued ahead of what waits.
  if (held_) return;
  // A peer waiting for an answer (a handshake is four exchanges) is not made
  // to wait for the end of its interval as well, even when other output already waits for it.
  const bool answer_first = answering_ && write_scheduler_ && flush_posted_ && !answer_flush_posted_;
  if ((!flush_posted_ || answer_first) && !write_in_flight_) {
    // The write starts after the current pass of the loop at the earliest, so
    // that every frame queued in this pass goes out in the same system call.
    flush_posted_ = true;
    if (write_scheduler_) {
      if (answering_) answer_flush_posted_ = true;
      write_scheduler_->schedule(shared_from_this(), answering_ ? WriteScheduler::never : last_write_ms_);
      return;
    }
    auto self(shared_from_this());
    boost::asio::post(io_context_, [this, self]() { flush(); });
  }
}

namespace {

// True when a buffer of `capacity` that held `used` this time is worth
// freeing now: over what an idle session keeps, and over four times the use.
bool shrinks_to(std::size_t capacity, std::size_t used, std::size_t kept) {
  return capacity > kept && capacity / 4 > used;
}

}  // namespace

void Session::frame_queued() {
  const std::size_t count = queued_sizes_.size();
  // Room for the frames at their longest, taken once and cut to what they
  // need, so that a frame costs no growth of the buffer.
  std::size_t room = 0;
  for (const std::uint32_t entry : queued_sizes_) room += ready_frame_room(entry & ~queued_encrypted_bit);
  char* const start = writing_.room_for(room);
  char* out = start;
  std::size_t offset = 0;
  std::size_t stuffing = 0;
  for (std::size_t i = 0; i < count;) {
    if ((queued_sizes_[i] & queued_encrypted_bit) == 0) {
      const std::size_t size = queued_sizes_[i];
      out = write_ready_frame(out, std::string_view(queued_payloads_.data() + offset, size), false);
      offset += size;
      ++i;
      continue;
    }
    // A run of encrypted payloads lies end to end: the stream runs over all
    // of it at once, then each is framed.
    std::size_t run_end = i;
    std::size_t run_bytes = 0;
    for (; run_end < count && (queued_sizes_[run_end] & queued_encrypted_bit) != 0; ++run_end) {
      run_bytes += queued_sizes_[run_end] & ~queued_encrypted_bit;
    }
    if (run_bytes > 0) crypto_.encryptor().process(&queued_payloads_[offset], run_bytes);
    for (; i < run_end; ++i) {
      const std::size_t size = queued_sizes_[i] & ~queued_encrypted_bit;
      char* const frame_end = write_ready_frame(out, std::string_view(queued_payloads_.data() + offset, size), true);
      stuffing += static_cast<std::size_t>(frame_end - out) - (size + 2);
      out = frame_end;
      offset += size;
    }
  }
  writing_.set_size(static_cast<std::size_t>(out - start));
  if (stuffing > 0) send_window_.add(static_cast<std::int64_t>(stuffing), now());
  queued_payloads_.clear();
  queued_sizes_.clear();
  // Room that a burst (the answer to a Join) left far beyond what is queued
  // now goes at once, not when the session falls quiet: a session that keeps
  // receiving a few relays would otherwise keep it for as long as it plays.
  if (shrinks_to(queued_payloads_.capacity(), offset, kept_output_capacity_bytes)) std::string().swap(queued_payloads_);
  if (shrinks_to(queued_sizes_.capacity(), count, kept_queued_frames)) std::vector<std::uint32_t>().swap(queued_sizes_);
  writing_queued_bytes_ = queued_bytes_;
  exempt_writing_bytes_ = exempt_queued_bytes_;
  queued_bytes_ = 0;
  exempt_queued_bytes_ = 0;
}

void Session::clear_queue() {
  queued_payloads_.clear();
  queued_sizes_.clear();
  queued_bytes_ = 0;
  exempt_queued_bytes_ = 0;
}

void Session::flush() {
  // An answer's early write and the interval's end may both come: the later finds the
  // queue empty, or takes what was queued since.
  flush_posted_ = false;
  answer_flush_posted_ = false;
  if (!write_in_flight_ && !output_closed_) do_write();
}

void Session::do_write() {
  // A write armed before a hold began takes nothing until it ends.
  if (queued_sizes_.empty() || held_) return;
  frame_queued();
  // Most writes are taken whole by the socket at once; an operation is armed
  // only for what it did not take.
  boost::system::error_code error;
  std::size_t written = 0;
  if (write_scheduler_) last_write_ms_ = write_scheduler_->now();
  wrote_since_release_listed_ = true;
  if (make_non_blocking(error)) written = socket_.write_some(boost::asio::buffer(writing_.data(), writing_.size()), error);
  if (error == boost::asio::error::would_block || error == boost::asio::error::try_again) error.clear();
  if (error) {
    end_output();
    return;
  }
  if (written == writing_.size()) {
    end_write();
    return;
  }
  write_in_flight_ = true;
  auto self(shared_from_this());
  boost::asio::async_write(socket_, boost::asio::buffer(writing_.data() + written, writing_.size() - written),
                           [this, self](const boost::system::error_code& write_error, std::size_t) {
                             write_in_flight_ = false;
                             end_write();
                             if (write_error) {
                               end_output();
                               return;
                             }
                             if (!output_closed_) do_write();
                           });
}

void Session::end_write() {
  const bool oversized = shrinks_to(writing_.capacity(), writing_.size(), kept_output_capacity_bytes);
  writing_.clear();
  if (oversized) writing_.release();
  writing_queued_bytes_ = 0;
  exempt_writing_bytes_ = 0;
  release_when_idle();
}

void Session::end_output() {
  output_closed_ = true;
  clear_queue();
  release_when_idle();
  disconnect();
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
  const bool large = queued_payloads_.capacity() > kept_output_capacity_bytes ||
                     writing_.capacity() > kept_output_capacity_bytes || queued_sizes_.capacity() > kept_queued_frames;
  if (!large) return;
  if (!write_scheduler_ || output_closed_) {
    release_buffers();
    return;
  }
  // A session that receives a stream would otherwise free and allocate its
  // buffers at every write; it keeps them until a few intervals pass without a write.
  if (release_listed_) return;
  release_listed_ = true;
  wrote_since_release_listed_ = false;
  write_scheduler_->release_later(shared_from_this());
}

void Session::release_if_idle() {
  release_listed_ = false;
  if (wrote_since_release_listed_ && !output_closed_) {
    release_when_idle();
    return;
  }
  release_buffers();
}

void Session::release_buffers() {
  // A burst leaves no memory behind on a session that then goes quiet.
  if (queued_payloads_.empty() && queued_payloads_.capacity() > kept_output_capacity_bytes)
    std::string().swap(queued_payloads_);
  if (writing_.empty() && writing_.capacity() > kept_output_capacity_bytes) writing_.release();
  if (queued_sizes_.empty() && queued_sizes_.capacity() > kept_queued_frames) std::vector<std::uint32_t>().swap(queued_sizes_);
}

void Session::send_now(const Command& command) {
  std::string frame;
  const auto frame_bytes = append_frame(frame, encode_payload(command.header(), command.body()),
                                        encrypt_outgoing_ ? &crypto_.encryptor() : nullptr);
  send_window_.add(static_cast<std::int64_t>(frame_bytes), now());
  boost::system::error_code error;
  boost::asio::write(socket_, boost::asio::buffer(frame), error);
  if (error) std::cout << "write: " << error.message() << std::endl;
}

double Session::receive_rate() const { return receive_window_.rate(now()); }

double Session::send_rate() const { return send_rate(now()); }

double Session::send_rate(std::int64_t now_seconds) const { return send_window_.rate(now_seconds); }

void Session::reset_received_bytes() { receive_window_.reset_count(); }

void Session::disconnect() {
  if (!online_) return;
  online_ = false;
  peer_log_.flush();
  if (!handler_) return;
  const HandlerPtr handler = handler_;
  (*handler)(Command::disconnect_notice(id_ > 0 ? encode_u32(static_cast<std::uint32_t>(id_)) : std::string()));
}

}  // namespace network
