#include "move/handover_sender.hpp"

#include <algorithm>

#include "base/display_text.hpp"
#include "base/logger.hpp"

namespace move {

std::shared_ptr<HandoverSender> HandoverSender::start(boost::asio::io_context& io, std::shared_ptr<HandoverTls> tls,
                                                      const boost::asio::ip::tcp::endpoint& standby, Offer offer,
                                                      HandoverTimeouts timeouts, Hooks hooks) {
  std::shared_ptr<HandoverSender> sender(
      new HandoverSender(io, std::move(tls), standby, std::move(offer), timeouts, std::move(hooks)));
  sender->connect();
  return sender;
}

HandoverSender::HandoverSender(boost::asio::io_context& io, std::shared_ptr<HandoverTls> tls,
                               boost::asio::ip::tcp::endpoint standby, Offer offer, HandoverTimeouts timeouts,
                               Hooks hooks)
    : channel_(std::make_shared<HandoverChannel>(boost::asio::ip::tcp::socket(io), std::move(tls))),
      standby_(std::move(standby)),
      standby_text_(endpoint_text(standby_)),
      offer_(std::move(offer)),
      timeouts_(timeouts),
      hooks_(std::move(hooks)) {}

void HandoverSender::connect() {
  channel_->async_connect(standby_, timeouts_.connect, [self = shared_from_this()](const std::string& error) {
    if (!error.empty()) return self->finish(Outcome::refused, error);
    self->handshake();
  });
}

void HandoverSender::handshake() {
  channel_->async_handshake(timeouts_.handshake, [self = shared_from_this()](const std::string& error) {
    if (!error.empty()) return self->finish(Outcome::refused, error);
    self->offer();
  });
}

void HandoverSender::offer() {
  Hello hello;
  hello.build_version = offer_.build_version;
  hello.formats = offer_.formats;
  hello.room_name = offer_.room_name;
  channel_->async_write(
      encode_message(hello), timeouts_.message, [self = shared_from_this()](const std::string& error) {
        if (!error.empty()) return self->finish(Outcome::refused, "the hello: " + error);
        self->channel_->async_read("the answer", self->timeouts_.message,
                                   [self](std::optional<HandoverMessage> message, const std::string& read_error) {
                                     self->on_answer(std::move(message), read_error);
                                   });
      });
}

void HandoverSender::on_answer(std::optional<HandoverMessage> message, const std::string& error) {
  if (!message) return finish(Outcome::refused, error);
  if (const auto* refuse = std::get_if<Refuse>(&*message)) {
    return finish(Outcome::refused, "the standby refused: " + base::json_text_for_display(refuse->reason));
  }
  const auto* accept = std::get_if<Accept>(&*message);
  if (accept == nullptr) {
    return finish(Outcome::refused, "the answer: a " + message_name(type_of(*message)) + " message, not an answer");
  }
  nonce_ = accept->nonce;
  if (std::find(offer_.formats.begin(), offer_.formats.end(), accept->format) == offer_.formats.end()) {
    return take_back("the standby chose state format " + std::to_string(accept->format) +
                     ", which this build does not write");
  }
  send_state(accept->format);
}

void HandoverSender::send_state(std::uint32_t format) {
  paused_ = true;
  if (hooks_.prepare_state) {
    hooks_.prepare_state(format, [self = shared_from_this(), format](std::optional<std::string> bytes) {
      self->write_state(format, std::move(bytes));
    });
    return;
  }
  write_state(format, hooks_.pause_and_write_state(format));
}

void HandoverSender::write_state(std::uint32_t format, std::optional<std::string> bytes) {
  if (finished_) return;
  if (!bytes) return take_back("the room's state could not be written");
  State state;
  state.nonce = nonce_;
  state.format = format;
  state.bytes = std::move(*bytes);
  const auto state_bytes = state.bytes.size();
  std::string frame;
  try {
    frame = encode_message(state);
  } catch (const std::invalid_argument& error) {
    return take_back(std::string("the room's state: ") + error.what());
  }
  state = State();
  base::log_info("Hand-over: room paused, sending its state (%1% bytes, format %2%) to %3%", state_bytes, format,
                 standby_text_);
  channel_->async_write(std::move(frame), timeouts_.state, [self = shared_from_this()](const std::string& error) {
    if (!error.empty()) return self->finish(Outcome::taken_back, "the state: " + error);
    self->channel_->async_read("the standby's confirmation", self->timeouts_.confirmation,
                               [self](std::optional<HandoverMessage> message, const std::string& read_error) {
                                 self->on_confirmation(std::move(message), read_error);
                               });
  });
}

void HandoverSender::on_confirmation(std::optional<HandoverMessage> message, const std::string& error) {
  if (!message) return take_back(error);
  if (const auto* failed = std::get_if<Failed>(&*message)) {
    if (failed->nonce != nonce_) return take_back("the standby's failure is not of this move");
    return finish(Outcome::taken_back, "the standby failed: " + base::json_text_for_display(failed->reason));
  }
  const auto* serving = std::get_if<Serving>(&*message);
  if (serving == nullptr) {
    return take_back("the standby's confirmation: a " + message_name(type_of(*message)) +
                     " message, not a confirmation");
  }
  if (serving->nonce != nonce_) return take_back("the standby's confirmation is not of this move");
  hand_over();
}

void HandoverSender::hand_over() {
  // From here on the standby may own the room: whatever happens to the
  // write, this end never serves it again.
  go_started_ = true;
  Go go;
  go.nonce = nonce_;
  channel_->async_write(encode_message(go), timeouts_.message, [self = shared_from_this()](const std::string& error) {
    self->finish(Outcome::handed_over, error.empty()
                                           ? std::string()
                                           : "the go may not have arrived (the standby then drops the room): " + error);
  });
}

void HandoverSender::take_back(const std::string& reason) {
  TakeBack message;
  message.nonce = nonce_;
  message.reason = reason.substr(0, max_handover_text_bytes);
  const Outcome outcome = paused_ ? Outcome::taken_back : Outcome::refused;
  // The outcome does not wait on this write: the room is ours either way.
  taking_back_ = true;
  channel_->async_write(encode_message(message), timeouts_.message,
                        [self = shared_from_this()](const std::string&) { self->channel_->close(); });
  finish(outcome, reason);
}

void HandoverSender::cancel() {
  if (finished_) return;
  channel_->close();
  if (go_started_) return finish(Outcome::handed_over, "cancelled while the go was being written");
  finish(paused_ ? Outcome::taken_back : Outcome::refused, "the move was cancelled");
}

void HandoverSender::finish(Outcome outcome, const std::string& reason) {
  if (finished_) return;
  finished_ = true;
  switch (outcome) {
    case Outcome::refused:
      base::log_error("Hand-over: the room stays here, %1% did not take it: %2%", standby_text_, reason);
      break;
    case Outcome::taken_back:
      base::log_error("Hand-over: took the room back from %1%: %2%", standby_text_, reason);
      break;
    case Outcome::handed_over:
      base::log_info("Hand-over: room handed to " + standby_text_ + (reason.empty() ? std::string() : ": " + reason));
      break;
  }
  // A take-back's write may still be under way; it closes the channel itself.
  if (!taking_back_) channel_->close();
  Result result;
  result.outcome = outcome;
  result.reason = reason;
  if (hooks_.done) hooks_.done(result);
}

}  // namespace move
