/*
 * Speaks enough of the Redis protocol to publish to a channel or follow one over an asynchronous
 * socket. Incoming bytes gather in a buffer from which do_read takes whole replies, leaving an
 * incomplete one for the next read. Outgoing bytes gather while a write is under way and leave
 * together in the next one. Each pending operation holds a shared pointer to the connection, and
 * its handler checks closed_ first, so nothing is reported after a close.
 */
#include "bench/suite/redis_connection.hpp"

#include <charconv>

#include <boost/asio/write.hpp>

namespace bench {

namespace {

/// Nesting deeper than a pub/sub push is not expected from the server.
constexpr int max_reply_depth = 4;
/// A reply bigger than this means the stream is broken.
constexpr std::size_t max_unread_bytes = 16 * 1024 * 1024;

// One RESP value at `at`; its end, or nothing while incomplete. `first_bulk`
// collects the bulk strings of a top-level array for the caller.
std::optional<std::size_t> read_value(std::string_view bytes, std::size_t at, int depth, bool& broken,
                                      std::array<std::string_view, 3>* parts, std::size_t* part_count) {
  if (depth > max_reply_depth) {
    broken = true;
    return std::nullopt;
  }
  // Running out of bytes is no error: `broken` stays unset and the caller tries again with more
  // data.
  if (at >= bytes.size()) return std::nullopt;
  const std::size_t line_end = bytes.find("\r\n", at);
  if (line_end == std::string_view::npos) return std::nullopt;
  const char kind = bytes[at];
  const std::string_view line = bytes.substr(at + 1, line_end - at - 1);
  const std::size_t after_line = line_end + 2;
  long long number = 0;
  const auto parse_number = [&] {
    const auto result = std::from_chars(line.data(), line.data() + line.size(), number);
    // The whole line must be a number, so "12x" breaks the stream just as "x" does.
    if (result.ec != std::errc() || result.ptr != line.data() + line.size()) broken = true;
    return !broken;
  };
  switch (kind) {
    case '+':
    case '-':
    case ':':
      if (parts && *part_count < parts->size()) (*parts)[(*part_count)++] = line;
      return after_line;
    case '$': {
      if (!parse_number()) return std::nullopt;
      // A negative length is a null bulk string: it has no body and adds no part.
      if (number < 0) return after_line;
      const auto length = static_cast<std::size_t>(number);
      // For "$5\r\nhello\r\n" the body starts at 4, so 4 + 5 + 2 = 11 bytes must be there.
      if (bytes.size() < after_line + length + 2) return std::nullopt;
      if (parts && *part_count < parts->size()) (*parts)[(*part_count)++] = bytes.substr(after_line, length);
      return after_line + length + 2;
    }
    case '*': {
      if (!parse_number()) return std::nullopt;
      std::size_t next = after_line;
      // A count of zero or less skips the loop, so an empty or null array ends right after its
      // first line.
      for (long long i = 0; i < number; ++i) {
        // Only direct elements of the outermost array reach `parts`; strings nested deeper are
        // stepped over. An incomplete element leaves the whole array unread, and the next attempt
        // starts again from its front.
        const auto end = read_value(bytes, next, depth + 1, broken, depth == 0 ? parts : nullptr, part_count);
        if (!end) return std::nullopt;
        next = *end;
      }
      return next;
    }
    default:
      broken = true;
      return std::nullopt;
  }
}

}  // namespace

// `broken` must be false on entry, since it is only ever set here. The payload is a view into
// `bytes` and is good only while that buffer stays unchanged.
std::optional<RespReply> read_resp_reply(std::string_view bytes, bool& broken) {
  std::array<std::string_view, 3> parts{};
  std::size_t part_count = 0;
  const auto end = read_value(bytes, 0, 0, broken, &parts, &part_count);
  if (!end) return std::nullopt;
  RespReply reply;
  reply.size = *end;
  // A push holds its kind, the channel and then the payload or subscription count. A finished
  // value means `bytes` is not empty, so reading its first byte is valid.
  if (bytes[0] == '*' && part_count == 3) {
    if (parts[0] == "message") reply.message = parts[2];
    if (parts[0] == "subscribe") reply.subscribed = true;
  }
  return reply;
}

// Lengths count bytes, so a part may hold spaces or line breaks: "PUBLISH" becomes "$7", its text
// and a line end.
std::string resp_command(std::initializer_list<std::string_view> parts) {
  std::string out = "*" + std::to_string(parts.size()) + "\r\n";
  for (const auto part : parts) {
    out += "$" + std::to_string(part.size()) + "\r\n";
    out.append(part);
    out += "\r\n";
  }
  return out;
}

RedisConnection::RedisConnection(boost::asio::io_context& io_context, std::string channel, Callbacks callbacks)
    : socket_(io_context), channel_(std::move(channel)), callbacks_(std::move(callbacks)) {}

// The connection must already be owned by a shared_ptr, or shared_from_this throws.
void RedisConnection::start(const boost::asio::ip::tcp::endpoint& server) {
  auto self(shared_from_this());
  socket_.async_connect(server, [this, self](const boost::system::error_code& error) {
    if (closed_) return;
    if (error) {
      fail("connect: " + error.message());
      return;
    }
    boost::system::error_code ignored;
    socket_.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    connected_ = true;
    do_read();
    // Without a channel there is no confirmation to wait for, so a publisher is ready as soon as
    // it connects.
    if (channel_.empty()) {
      ready_ = true;
      if (callbacks_.ready) callbacks_.ready(*this);
    } else {
      send_raw(resp_command({"SUBSCRIBE", channel_}));
    }
    // Sends what was queued before the connection stood; does nothing if a write has already
    // started.
    do_write();
  });
}

// Closing this way does not call `ended`; only fail() does.
void RedisConnection::close() {
  closed_ = true;
  boost::system::error_code ignored;
  socket_.close(ignored);
}

void RedisConnection::fail(const std::string& what) {
  if (closed_) return;
  // Closing before the callback sets closed_, so `ended` runs at most once, even if both a read
  // and a write fail.
  close();
  if (callbacks_.ended) callbacks_.ended(*this, what);
}

void RedisConnection::do_read() {
  auto self(shared_from_this());
  socket_.async_read_some(boost::asio::buffer(read_chunk_), [this, self](const boost::system::error_code& error,
                                                                         std::size_t size) {
    if (closed_) return;
    if (error) {
      fail(error == boost::asio::error::eof ? "closed by the server" : "read: " + error.message());
      return;
    }
    unread_.append(read_chunk_.data(), size);
    // One read may bring many replies. They are counted off here and erased together after the
    // loop, which keeps the payload views valid during the callbacks.
    std::size_t taken = 0;
    for (;;) {
      bool broken = false;
      const auto reply = read_resp_reply(std::string_view(unread_).substr(taken), broken);
      if (broken) {
        fail("unreadable reply");
        return;
      }
      if (!reply) break;
      if (reply->subscribed && !ready_) {
        ready_ = true;
        if (callbacks_.ready) callbacks_.ready(*this);
      } else if (reply->message && callbacks_.message) {
        callbacks_.message(*this, *reply->message);
      }
      // A callback may have closed the connection, and then the remaining replies are dropped.
      if (closed_) return;
      taken += reply->size;
    }
    unread_.erase(0, taken);
    // Only an unfinished reply is left by now, so the limit applies to that and not to a burst of
    // complete ones.
    if (unread_.size() > max_unread_bytes) {
      fail("reply too long");
      return;
    }
    do_read();
  });
}

void RedisConnection::send_raw(std::string_view bytes) {
  if (closed_) return;
  pending_writes_.append(bytes);
  if (connected_ && !write_in_flight_) do_write();
}

void RedisConnection::do_write() {
  if (pending_writes_.empty() || write_in_flight_) return;
  // The buffer handed to async_write must not change until it completes, so new bytes go to the
  // other string. The clear below drops the batch sent before, which the swap brought back.
  writing_.swap(pending_writes_);
  pending_writes_.clear();
  write_in_flight_ = true;
  auto self(shared_from_this());
  boost::asio::async_write(socket_, boost::asio::buffer(writing_),
                           [this, self](const boost::system::error_code& error, std::size_t) {
                             write_in_flight_ = false;
                             if (closed_) return;
                             if (error) {
                               fail("write: " + error.message());
                               return;
                             }
                             do_write();
                           });
}

}  // namespace bench
