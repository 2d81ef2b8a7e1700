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

std::int64_t system_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Session::Session(boost::asio::io_context& io_context, SecondsClock clock)
    : io_context_(io_context),
      socket_(io_context),
      clock_(std::move(clock)),
      receive_window_(clock_()),
      send_window_(clock_()),
      handshake_bucket_(handshake_burst_commands, handshake_seconds_per_command, clock_()) {}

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
  output_.clear();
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
  const bool exempt = output_.exemption_free();
  const std::int64_t now_seconds = now();
  for (const auto& command : commands) {
    queue_payload(encode_payload(command.header(), command.body()), now_seconds, exempt);
  }
}

void Session::hold_for_answer() {
  held_ = true;
  // Frames queued from here on wait behind the answer.
  output_.set_mark();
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
    enqueue(encode_payload(answer->header(), answer->body()), now(), false, true);
  }
  if (!output_.empty()) schedule_write();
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

void Session::queue_payload(const std::string& payload, std::int64_t now_seconds, bool exempt) {
  if (enqueue(payload, now_seconds, exempt, false)) schedule_write();
}

bool Session::enqueue(const std::string& payload, std::int64_t now_seconds, bool exempt, bool at_mark) {
  if (output_closed_) return false;
  const bool encrypted = encrypt_outgoing_;
  const OutputQueue::Pushed pushed =
      at_mark ? output_.push_at_mark(payload, encrypted) : output_.push(payload, encrypted, exempt);
  send_window_.add(static_cast<std::int64_t>(pushed.frame_bytes), now_seconds);
  if (!pushed.accepted) {
    drop(base::format_message("Write queue over %d bytes for %s", max_queued_write_bytes, address_));
    return false;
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

void Session::flush() {
  // An answer's early write and the interval's end may both come: the later finds the
  // queue empty, or takes what was queued since.
  flush_posted_ = false;
  answer_flush_posted_ = false;
  if (!write_in_flight_ && !output_closed_) do_write();
}

void Session::do_write() {
  // A write armed before a hold began takes nothing until it ends.
  if (output_.empty() || held_) return;
  const std::size_t stuffing = output_.frame_into_write(crypto_.encryptor());
  if (stuffing > 0) send_window_.add(static_cast<std::int64_t>(stuffing), now());
  const WriteBuffer& writing = output_.write_buffer();
  // Most writes are taken whole by the socket at once; an operation is armed
  // only for what it did not take.
  boost::system::error_code error;
  std::size_t written = 0;
  if (write_scheduler_) last_write_ms_ = write_scheduler_->now();
  wrote_since_release_listed_ = true;
  if (make_non_blocking(error)) written = socket_.write_some(boost::asio::buffer(writing.data(), writing.size()), error);
  if (error == boost::asio::error::would_block || error == boost::asio::error::try_again) error.clear();
  if (error) {
    end_output();
    return;
  }
  if (written == writing.size()) {
    end_write();
    return;
  }
  write_in_flight_ = true;
  auto self(shared_from_this());
  boost::asio::async_write(socket_, boost::asio::buffer(writing.data() + written, writing.size() - written),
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
  output_.end_write();
  release_when_idle();
}

void Session::end_output() {
  output_closed_ = true;
  output_.clear();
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
  if (!output_.holds_spare_room()) return;
  if (!write_scheduler_ || output_closed_) {
    output_.trim();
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
  output_.trim();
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
