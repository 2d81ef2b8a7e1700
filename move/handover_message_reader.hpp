#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "move/handover_messages.hpp"

namespace move {

/// Cuts the bytes that come out of the channel into messages. It checks each
/// frame's type and declared length as soon as its header is in, before
/// keeping any of its body, so a peer cannot make it hold more than one
/// message's bound plus what one read brought. Not thread-safe: one channel
/// owns it.
class HandoverMessageReader {
public:
  /// What `next` found.
  struct Result {
    enum class Kind { message, need_more, bad };
    Kind kind = Kind::need_more;
    std::optional<HandoverMessage> message;
    /// Why the bytes are refused (kind bad).
    std::string error;
  };

  /// Keeps `bytes` for `next`. After a bad frame the reader keeps nothing more.
  void feed(std::string_view bytes);

  /// The next whole message, need_more when the one under way is not all in,
  /// or bad (and bad again for every later call) when the bytes break the
  /// format or a bound.
  Result next();

  /// The bytes kept that are not yet a message.
  std::size_t pending_bytes() const { return buffer_.size() - consumed_; }

  /// Why the channel's end here cuts a message short ("the channel ended 3
  /// bytes into a frame's header", "the channel ended after 100 of the 4096
  /// bytes of a state message"); empty when no message was under way.
  std::string truncation() const;

private:
  std::string buffer_;
  std::size_t consumed_ = 0;
  std::string error_;
};

}  // namespace move
