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

#include "app/logger.hpp"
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
  if (!error_text.empty()) app::log_error(error_text);
  prepare_reset(socket_);
  boost::system::error_code ignored;
  socket_.close(ignored);
  output_closed_ = true;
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
      drop(app::format_message("Frame longer than %d bytes from %s", max_unterminated_frame_bytes, address_));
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
  auto decoded = decode_payload(unstuff(raw_frame), &crypto_.decryptor());
  // An undecodable frame is the peer's fault; it is dropped without a line so
  // that a peer cannot decide how much we log.
  if (!decoded) return;
  const HandlerPtr handler = handler_;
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
  const bool exempt = exempt_pending_bytes_ == 0 && exempt_writing_bytes_ == 0;
  const std::int64_t now_seconds = now();
  for (const auto& command : commands) {
    queue_payload(encode_payload(command.header(), command.body()), now_seconds, exempt);
  }
}

void Session::hold_for_answer() { held_ = true; }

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

void Session::hold_payload(const std::string& payload, std::int64_t now_seconds, bool exempt) {
  // Stuffing and the terminator only add to a frame, so the payload is the
  // least it will take in the queue.
  if (!exempt) held_output_bytes_ += payload.size() + 1;
  held_output_.push_back(HeldPayload{payload, now_seconds, exempt});
  const std::size_t counted =
      pending_output_.size() + writing_.size() - exempt_pending_bytes_ - exempt_writing_bytes_ + held_output_bytes_;
  if (counted > max_queued_write_bytes) {
    held_output_.clear();
    held_output_bytes_ = 0;
    drop(app::format_message("Write queue over %d bytes for %s", max_queued_write_bytes, address_));
  }
}

void Session::release_hold(const Command* answer) {
  held_ = false;
  std::vector<HeldPayload> held;
  held.swap(held_output_);
  held_output_bytes_ = 0;
  if (answer) queue_payload(encode_payload(answer->header(), answer->body()), now());
  for (const auto& entry : held) queue_payload(entry.payload, entry.now_seconds, entry.exempt);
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
  if (output_closed_) return;
  if (held_) {
    hold_payload(payload, now_seconds, exempt);
    return;
  }
  const auto frame_bytes = append_frame(pending_output_, payload, encrypt_outgoing_ ? &crypto_.encryptor() : nullptr);
  send_window_.add(static_cast<std::int64_t>(frame_bytes), now_seconds);
  if (exempt) exempt_pending_bytes_ += frame_bytes;
  const std::size_t counted = pending_output_.size() + writing_.size() - exempt_pending_bytes_ - exempt_writing_bytes_;
  if (counted > max_queued_write_bytes) {
    pending_output_.clear();
    exempt_pending_bytes_ = 0;
    drop(app::format_message("Write queue over %d bytes for %s", max_queued_write_bytes, address_));
    return;
  }
  if (!flush_posted_ && !write_in_flight_) {
    // The write starts after the current pass of the loop, so that every frame
    // queued in this pass goes out in the same system call.
    flush_posted_ = true;
    auto self(shared_from_this());
    boost::asio::post(io_context_, [this, self]() { flush(); });
  }
}

void Session::flush() {
  flush_posted_ = false;
  if (!write_in_flight_ && !output_closed_) do_write();
}

void Session::do_write() {
  if (pending_output_.empty()) return;
  // Most writes are taken whole by the socket at once; an operation is armed
  // only for what it did not take.
  boost::system::error_code error;
  std::size_t written = 0;
  if (make_non_blocking(error)) written = socket_.write_some(boost::asio::buffer(pending_output_), error);
  if (error == boost::asio::error::would_block || error == boost::asio::error::try_again) error.clear();
  if (error) {
    end_output();
    return;
  }
  if (written == pending_output_.size()) {
    pending_output_.clear();
    exempt_pending_bytes_ = 0;
    release_if_large(pending_output_);
    return;
  }
  writing_.swap(pending_output_);
  pending_output_.clear();
  exempt_writing_bytes_ = exempt_pending_bytes_;
  exempt_pending_bytes_ = 0;
  write_in_flight_ = true;
  auto self(shared_from_this());
  boost::asio::async_write(socket_, boost::asio::buffer(writing_.data() + written, writing_.size() - written),
                           [this, self](const boost::system::error_code& write_error, std::size_t) {
                             write_in_flight_ = false;
                             writing_.clear();
                             exempt_writing_bytes_ = 0;
                             release_if_large(writing_);
                             if (write_error) {
                               end_output();
                               return;
                             }
                             if (!output_closed_) do_write();
                           });
}

void Session::end_output() {
  output_closed_ = true;
  pending_output_.clear();
  exempt_pending_bytes_ = 0;
  release_if_large(pending_output_);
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

void Session::release_if_large(std::string& buffer) {
  // A burst leaves no memory behind on a session that then goes quiet.
  if (buffer.empty() && buffer.capacity() > kept_output_capacity_bytes) std::string().swap(buffer);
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
