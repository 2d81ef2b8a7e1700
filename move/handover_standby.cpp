#include "move/handover_standby.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/display_text.hpp"
#include "base/logger.hpp"

namespace move {

struct HandoverStandby::Move {
  std::shared_ptr<HandoverChannel> channel;
  std::string sender;
  std::string room_name;
  std::string build_version;
  std::uint32_t format = 0;
  HandoverNonce nonce{};
  // Bounds the restore: the sender gives up after the same time.
  std::unique_ptr<boost::asio::steady_timer> restore_timer;
  bool restoring = false;
  bool restored = false;
  bool over = false;
};

namespace {

std::string formats_text(const std::vector<std::uint32_t>& formats) {
  std::string text;
  for (const auto format : formats) text += (text.empty() ? "" : ", ") + std::to_string(format);
  return text.empty() ? "none" : text;
}

}  // namespace

std::shared_ptr<HandoverStandby> HandoverStandby::listen(boost::asio::io_context& io, std::shared_ptr<HandoverTls> tls,
                                                         const boost::asio::ip::tcp::endpoint& endpoint,
                                                         HandoverTimeouts timeouts, Hooks hooks) {
  std::shared_ptr<HandoverStandby> standby(
      new HandoverStandby(io, std::move(tls), endpoint, timeouts, std::move(hooks)));
  standby->do_accept();
  return standby;
}

HandoverStandby::HandoverStandby(boost::asio::io_context& io, std::shared_ptr<HandoverTls> tls,
                                 const boost::asio::ip::tcp::endpoint& endpoint, HandoverTimeouts timeouts, Hooks hooks)
    : tls_(std::move(tls)), acceptor_(io), timeouts_(timeouts), hooks_(std::move(hooks)) {
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
  if (endpoint.address().is_v6()) acceptor_.set_option(boost::asio::ip::v6_only(true));
  acceptor_.bind(endpoint);
  acceptor_.listen();
}

void HandoverStandby::do_accept() {
  acceptor_.async_accept(
      [self = shared_from_this()](const boost::system::error_code& error, boost::asio::ip::tcp::socket socket) {
        if (self->stopped_ || error == boost::asio::error::operation_aborted) return;
        if (!error) {
          auto channel = std::make_shared<HandoverChannel>(std::move(socket), self->tls_);
          self->channels_.insert(channel);
          channel->async_handshake(self->timeouts_.handshake, [self, channel](const std::string& handshake_error) {
            self->on_handshake(channel, handshake_error);
          });
        } else {
          base::log_error("Hand-over: accept: %1%", error.message());
        }
        self->do_accept();
      });
}

void HandoverStandby::on_handshake(const std::shared_ptr<HandoverChannel>& channel, const std::string& error) {
  if (!error.empty()) {
    base::log_error("Hand-over: refused a connection from %1%: %2%", channel->peer(), error);
    return forget(channel);
  }
  channel->async_read(
      "the hello", timeouts_.message,
      [self = shared_from_this(), channel](std::optional<HandoverMessage> message, const std::string& read_error) {
        self->on_hello(channel, std::move(message), read_error);
      });
}

void HandoverStandby::on_hello(const std::shared_ptr<HandoverChannel>& channel, std::optional<HandoverMessage> message,
                               const std::string& error) {
  if (!message) return refuse(channel, error);
  const auto* hello = std::get_if<Hello>(&*message);
  if (hello == nullptr) {
    return refuse(channel, "the hello: a " + message_name(type_of(*message)) + " message, not a hello");
  }
  if (holding_ == Holding::room) return refuse(channel, "this standby already has a room");
  if (holding_ == Holding::receiving) {
    return refuse(channel, "this standby is already receiving a room from " + current_->sender);
  }
  if (hello->channel_version != handover_channel_version) {
    return refuse(channel, "hand-over version " + std::to_string(hello->channel_version) + "; this standby speaks " +
                               std::to_string(handover_channel_version));
  }
  // The newest format that both ends know.
  std::uint32_t format = 0;
  bool found = false;
  for (const auto offered : hello->formats) {
    if (std::find(hooks_.readable_formats.begin(), hooks_.readable_formats.end(), offered) !=
            hooks_.readable_formats.end() &&
        (!found || offered > format)) {
      format = offered;
      found = true;
    }
  }
  if (!found) {
    return refuse(channel, "this standby reads state formats " + formats_text(hooks_.readable_formats) +
                               ", the room writes " + formats_text(hello->formats));
  }

  auto move = std::make_shared<Move>();
  move->channel = channel;
  move->sender = channel->peer();
  move->room_name = hello->room_name;
  move->build_version = hello->build_version;
  move->format = format;
  if (RAND_bytes(move->nonce.data(), static_cast<int>(move->nonce.size())) != 1) {
    return refuse(channel, "this standby could not draw a nonce");
  }
  holding_ = Holding::receiving;
  current_ = move;
  base::log_info("Hand-over: receiving room %1% from %2% (version %3%, state format %4%)",
                 base::json_text_for_display(move->room_name), move->sender,
                 base::json_text_for_display(move->build_version), format);
  Accept accept;
  accept.format = format;
  accept.nonce = move->nonce;
  channel->async_write(
      encode_message(accept), timeouts_.message, [self = shared_from_this(), move](const std::string& write_error) {
        if (move->over) return;
        if (!write_error.empty()) return self->drop(move, "the answer: " + write_error, false);
        move->channel->async_read("the state", self->timeouts_.state,
                                  [self, move](std::optional<HandoverMessage> state, const std::string& read_error) {
                                    self->on_state(move, std::move(state), read_error);
                                  });
      });
}

void HandoverStandby::refuse(const std::shared_ptr<HandoverChannel>& channel, const std::string& reason) {
  base::log_error("Hand-over: refused a room from %1%: %2%", channel->peer(), reason);
  Refuse refusal;
  refusal.reason = reason.substr(0, max_handover_text_bytes);
  channel->async_write(encode_message(refusal), timeouts_.message,
                       [self = shared_from_this(), channel](const std::string&) { self->forget(channel); });
}

void HandoverStandby::on_state(const std::shared_ptr<Move>& move, std::optional<HandoverMessage> message,
                               const std::string& error) {
  if (move->over) return;
  if (!message) return drop(move, error, true);
  if (const auto* take_back = std::get_if<TakeBack>(&*message)) {
    if (take_back->nonce != move->nonce) return drop(move, "a take-back that is not of this move", true);
    return drop(move, "the sender keeps the room: " + base::json_text_for_display(take_back->reason), false);
  }
  auto* state = std::get_if<State>(&*message);
  if (state == nullptr)
    return drop(move, "the state: a " + message_name(type_of(*message)) + " message, not a state", true);
  if (state->nonce != move->nonce) return drop(move, "a state that is not of this move", true);
  if (state->format != move->format) {
    return drop(move,
                "a state in format " + std::to_string(state->format) + ", not the format " +
                    std::to_string(move->format) + " agreed",
                true);
  }
  Incoming incoming;
  incoming.sender = move->sender;
  incoming.build_version = move->build_version;
  incoming.room_name = move->room_name;
  incoming.format = state->format;
  incoming.state = std::move(state->bytes);
  message.reset();
  move->restoring = true;
  move->restore_timer = std::make_unique<boost::asio::steady_timer>(acceptor_.get_executor(), timeouts_.confirmation);
  move->restore_timer->async_wait([self = shared_from_this(), move](const boost::system::error_code& timer_error) {
    if (timer_error || !move->restoring) return;
    // What the restore built is dropped when it ends (on_restored).
    self->drop(move,
               "the restore took longer than " + std::to_string(self->timeouts_.confirmation.count()) +
                   " ms; the sender keeps the room",
               false);
  });
  hooks_.restore(incoming,
                 [self = shared_from_this(), move](const std::string& failure) { self->on_restored(move, failure); });
}

void HandoverStandby::on_restored(const std::shared_ptr<Move>& move, const std::string& failure) {
  if (!move->restoring) return;
  move->restoring = false;
  move->restore_timer->cancel();
  move->restored = true;
  // The move ended while the room was being restored: drop it now.
  if (move->over) {
    if (hooks_.discard) hooks_.discard("the move ended while the room was being restored");
    return;
  }
  if (!failure.empty()) return drop(move, "the room could not be restored: " + failure, true);
  Serving serving;
  serving.nonce = move->nonce;
  move->channel->async_write(
      encode_message(serving), timeouts_.message, [self = shared_from_this(), move](const std::string& write_error) {
        if (move->over) return;
        if (!write_error.empty()) return self->drop(move, "the confirmation: " + write_error, false);
        base::log_info("Hand-over: room %1% from %2% restored, waiting for the go",
                       base::json_text_for_display(move->room_name), move->sender);
        move->channel->async_read("the go", self->timeouts_.go,
                                  [self, move](std::optional<HandoverMessage> go, const std::string& read_error) {
                                    self->on_go(move, std::move(go), read_error);
                                  });
      });
}

void HandoverStandby::on_go(const std::shared_ptr<Move>& move, std::optional<HandoverMessage> message,
                            const std::string& error) {
  if (move->over) return;
  if (!message) return drop(move, error, false);
  if (const auto* take_back = std::get_if<TakeBack>(&*message)) {
    if (take_back->nonce != move->nonce) return drop(move, "a take-back that is not of this move", false);
    return drop(move, "the sender took the room back: " + base::json_text_for_display(take_back->reason), false);
  }
  const auto* go = std::get_if<Go>(&*message);
  if (go == nullptr) return drop(move, "the go: a " + message_name(type_of(*message)) + " message, not a go", false);
  if (go->nonce != move->nonce) return drop(move, "a go that is not of this move", false);
  // The room is ours from this moment.
  move->over = true;
  holding_ = Holding::room;
  base::log_info("Hand-over: took over room %1% from %2%", base::json_text_for_display(move->room_name), move->sender);
  move->channel->close();
  forget(move->channel);
  if (hooks_.serve) hooks_.serve();
}

void HandoverStandby::drop(std::shared_ptr<Move> move, const std::string& reason, bool tell) {
  if (move->over) return;
  move->over = true;
  if (current_ == move) {
    current_.reset();
    holding_ = Holding::nothing;
  }
  base::log_error("Hand-over: dropped room %1% from %2%: %3%", base::json_text_for_display(move->room_name),
                  move->sender, reason);
  if (move->restored && hooks_.discard) hooks_.discard(reason);
  // While restoring, the restore's end drops what it built (on_restored).
  if (tell && !stopped_) {
    Failed failed;
    failed.nonce = move->nonce;
    failed.reason = reason.substr(0, max_handover_text_bytes);
    move->channel->async_write(
        encode_message(failed), timeouts_.message,
        [self = shared_from_this(), channel = move->channel](const std::string&) { self->forget(channel); });
    return;
  }
  move->channel->close();
  forget(move->channel);
}

void HandoverStandby::forget(const std::shared_ptr<HandoverChannel>& channel) {
  channel->close();
  channels_.erase(channel);
}

void HandoverStandby::stop() {
  if (stopped_) return;
  stopped_ = true;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  // A copy: dropping the move clears current_.
  if (const auto move = current_) drop(move, "the standby stopped", false);
  for (const auto& channel : std::set<std::shared_ptr<HandoverChannel>>(channels_)) channel->close();
  channels_.clear();
}

}  // namespace move
