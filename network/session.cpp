#include "network/session.hpp"

#include <chrono>
#include <iostream>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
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
      send_window_(clock_()) {}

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

void Session::read_next() {
  auto self(shared_from_this());
  boost::asio::async_read_until(socket_, read_buffer_, frame_terminator,
                                [this, self](const boost::system::error_code& error, std::size_t) { on_read(error); });
}

void Session::on_read(const boost::system::error_code& error) {
  if (error) {
    if (error == boost::asio::error::not_found) {
      drop(app::format_message("Frame longer than %d bytes from %s", max_unterminated_frame_bytes, address_));
    } else {
      disconnect();
    }
    return;
  }

  const auto readable = read_buffer_.data();
  std::string bytes(boost::asio::buffers_begin(readable), boost::asio::buffers_end(readable));
  const auto last_terminator = bytes.rfind(frame_terminator);
  if (last_terminator == std::string::npos) {
    read_next();
    return;
  }
  read_buffer_.consume(last_terminator + 1);

  std::size_t begin = 0;
  while (begin <= last_terminator) {
    const auto end = bytes.find(frame_terminator, begin);
    const std::string raw_frame = bytes.substr(begin, end - begin);
    begin = end + 1;
    receive_window_.add(static_cast<std::int64_t>(raw_frame.size()), now());
    dispatch(raw_frame);
    // A gate may have closed us while handling the frame; what else the peer sent is not looked at.
    if (!socket_.is_open()) {
      disconnect();
      return;
    }
  }
  read_next();
}

void Session::dispatch(const std::string& raw_frame) {
  if (raw_frame.empty()) {
    app::log_error("Too short data");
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

void Session::queue_payload(const std::string& payload, std::int64_t now_seconds) {
  if (output_closed_) return;
  const auto frame_bytes = append_frame(pending_output_, payload, encrypt_outgoing_ ? &crypto_.encryptor() : nullptr);
  send_window_.add(static_cast<std::int64_t>(frame_bytes), now_seconds);
  if (pending_output_.size() + writing_.size() > max_queued_write_bytes) {
    pending_output_.clear();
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
  writing_.swap(pending_output_);
  pending_output_.clear();
  write_in_flight_ = true;
  auto self(shared_from_this());
  boost::asio::async_write(socket_, boost::asio::buffer(writing_),
                           [this, self](const boost::system::error_code& error, std::size_t) {
                             write_in_flight_ = false;
                             writing_.clear();
                             if (error) {
                               output_closed_ = true;
                               pending_output_.clear();
                               disconnect();
                               return;
                             }
                             if (!output_closed_) do_write();
                           });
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
  if (!handler_) return;
  const HandlerPtr handler = handler_;
  (*handler)(Command::disconnect_notice(id_ > 0 ? encode_u32(static_cast<std::uint32_t>(id_)) : std::string()));
}

}  // namespace network
