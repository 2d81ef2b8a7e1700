#include "move/handover_channel.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>

namespace move {

namespace {

/// The bytes asked of the TLS stream at a time while a message comes in.
constexpr std::size_t read_chunk_bytes = 64 * 1024;

using tcp_no_delay = boost::asio::ip::tcp::no_delay;

}  // namespace

std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address().to_string();
  const auto port = std::to_string(endpoint.port());
  return endpoint.address().is_v6() ? "[" + address + "]:" + port : address + ":" + port;
}

HandoverChannel::HandoverChannel(boost::asio::ip::tcp::socket socket, std::shared_ptr<HandoverTls> tls)
    : tls_(std::move(tls)),
      stream_(std::move(socket), tls_->context()),
      timer_(stream_.get_executor()),
      read_buffer_(read_chunk_bytes) {
  tls_->prepare(stream_.native_handle());
  remember_peer();
}

void HandoverChannel::remember_peer() {
  boost::system::error_code error;
  // Each message is a write of its own, and the other end waits for it:
  // Nagle's wait for an acknowledgement that the peer delays would add tens
  // of milliseconds to every turn.
  if (stream_.next_layer().is_open()) stream_.next_layer().set_option(tcp_no_delay(true), error);
  const auto remote = stream_.next_layer().remote_endpoint(error);
  if (!error) peer_ = endpoint_text(remote);
}

std::uint64_t HandoverChannel::begin(std::chrono::milliseconds timeout) {
  const std::uint64_t op = ++operation_;
  timer_fired_ = false;
  timer_.expires_after(timeout);
  timer_.async_wait([self = shared_from_this(), op](const boost::system::error_code& error) {
    // A timer that stopped, or that belongs to an operation already over,
    // leaves the connection alone.
    if (error || op != self->operation_) return;
    self->timer_fired_ = true;
    boost::system::error_code ignored;
    self->stream_.next_layer().close(ignored);
  });
  return op;
}

bool HandoverChannel::end(std::uint64_t op) {
  const bool fired = op == operation_ && timer_fired_;
  ++operation_;
  timer_.cancel();
  return fired;
}

std::string HandoverChannel::failure(const boost::system::error_code& error, const std::string& what,
                                     std::chrono::milliseconds timeout, bool timed_out) const {
  if (timed_out) return what + " timed out after " + std::to_string(timeout.count()) + " ms";
  if (error == boost::asio::error::eof || error == boost::asio::ssl::error::stream_truncated ||
      error == boost::asio::error::connection_reset) {
    const std::string cut = reader_.truncation();
    return what + ": the peer closed the channel" + (cut.empty() ? std::string() : " (" + cut + ")");
  }
  // After the handshake a TLS error is the peer's alert: in TLS 1.3 the
  // sender's handshake ends before the standby has checked its certificate,
  // so a refused certificate shows up at the first read.
  if (error.category() == boost::asio::error::get_ssl_category() && what.rfind("TLS", 0) != 0) {
    return what + ": TLS: " + error.message();
  }
  return what + ": " + error.message();
}

void HandoverChannel::async_connect(const boost::asio::ip::tcp::endpoint& endpoint, std::chrono::milliseconds timeout,
                                    Done done) {
  const auto op = begin(timeout);
  stream_.next_layer().async_connect(
      endpoint, [self = shared_from_this(), op, timeout, endpoint, done](const boost::system::error_code& error) {
        // Closed by its owner, who no longer waits for it.
        if (op != self->operation_) return;
        const bool timed_out = self->end(op);
        if (error || timed_out) {
          done(self->failure(error, "connect to " + endpoint_text(endpoint), timeout, timed_out));
          return;
        }
        self->remember_peer();
        done(std::string());
      });
}

void HandoverChannel::async_handshake(std::chrono::milliseconds timeout, Done done) {
  const auto op = begin(timeout);
  const auto type = tls_->role() == HandoverTls::Role::sender ? Stream::client : Stream::server;
  stream_.async_handshake(type, [self = shared_from_this(), op, timeout, done](const boost::system::error_code& error) {
    // Closed by its owner, who no longer waits for it.
    if (op != self->operation_) return;
    const bool timed_out = self->end(op);
    SSL* ssl = self->stream_.native_handle();
    if (error || timed_out) {
      std::string reason = self->failure(error, "TLS handshake", timeout, timed_out);
      const std::string explained = self->tls_->explain_failure(ssl);
      if (!explained.empty()) reason += " (" + explained + ")";
      const long verified = SSL_get_verify_result(ssl);
      // OpenSSL reports "unspecified" until a certificate was checked.
      if (!timed_out && self->tls_->kind() == HandoverCredentials::Kind::certificate && verified != X509_V_OK &&
          verified != X509_V_ERR_UNSPECIFIED) {
        reason += std::string(" (") + X509_verify_cert_error_string(verified) + ")";
      }
      done(reason);
      return;
    }
    const std::string unproven = self->tls_->check_authenticated(ssl);
    done(unproven.empty() ? std::string() : "TLS handshake: " + unproven);
  });
}

void HandoverChannel::async_write(std::string frame, std::chrono::milliseconds timeout, Done done) {
  const auto op = begin(timeout);
  write_frame_ = std::move(frame);
  boost::asio::async_write(
      stream_, boost::asio::buffer(write_frame_),
      [self = shared_from_this(), op, timeout, done](const boost::system::error_code& error, std::size_t) {
        // Closed by its owner, who no longer waits for it.
        if (op != self->operation_) return;
        const bool timed_out = self->end(op);
        self->write_frame_.clear();
        self->write_frame_.shrink_to_fit();
        done(error || timed_out ? self->failure(error, "write", timeout, timed_out) : std::string());
      });
}

void HandoverChannel::async_read(const std::string& what, std::chrono::milliseconds timeout, MessageDone done) {
  const auto op = begin(timeout);
  read_more(op, what, timeout, std::move(done));
}

void HandoverChannel::read_more(std::uint64_t op, std::string what, std::chrono::milliseconds timeout,
                                MessageDone done) {
  auto found = reader_.next();
  if (found.kind != HandoverMessageReader::Result::Kind::need_more) {
    end(op);
    if (found.kind == HandoverMessageReader::Result::Kind::bad) {
      done(std::nullopt, what + ": " + found.error);
    } else {
      done(std::move(found.message), std::string());
    }
    return;
  }
  stream_.async_read_some(boost::asio::buffer(read_buffer_),
                          [self = shared_from_this(), op, what = std::move(what), timeout, done = std::move(done)](
                              const boost::system::error_code& error, std::size_t bytes) mutable {
                            if (op != self->operation_) return;
                            if (error || self->timer_fired_) {
                              const bool timed_out = self->end(op);
                              done(std::nullopt, self->failure(error, what, timeout, timed_out));
                              return;
                            }
                            self->reader_.feed(std::string_view(self->read_buffer_.data(), bytes));
                            self->read_more(op, std::move(what), timeout, std::move(done));
                          });
}

void HandoverChannel::close() {
  ++operation_;
  timer_.cancel();
  boost::system::error_code ignored;
  stream_.next_layer().close(ignored);
}

}  // namespace move
