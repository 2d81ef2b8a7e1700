#include "move/handover_message_reader.hpp"

#include <cstdint>

namespace move {

namespace {

std::uint32_t declared_length(std::string_view header) {
  std::uint32_t length = 0;
  for (std::size_t i = 1; i < handover_frame_header_bytes; ++i) {
    length = length << 8 | static_cast<unsigned char>(header[i]);
  }
  return length;
}

}  // namespace

void HandoverMessageReader::feed(std::string_view bytes) {
  if (!error_.empty()) return;
  // Drop what earlier messages used before growing, so a long run of small
  // messages does not grow the buffer.
  if (consumed_ > 0 && consumed_ == buffer_.size()) {
    buffer_.clear();
    consumed_ = 0;
  } else if (consumed_ > max_handover_control_bytes) {
    buffer_.erase(0, consumed_);
    consumed_ = 0;
  }
  buffer_.append(bytes.data(), bytes.size());
}

HandoverMessageReader::Result HandoverMessageReader::next() {
  Result result;
  if (!error_.empty()) {
    result.kind = Result::Kind::bad;
    result.error = error_;
    return result;
  }
  const std::string_view pending = std::string_view(buffer_).substr(consumed_);
  if (pending.empty()) return result;
  const auto type_byte = static_cast<std::uint8_t>(pending[0]);
  if (!is_message_type(type_byte)) {
    error_ = "unknown message type " + std::to_string(type_byte);
  } else if (pending.size() >= handover_frame_header_bytes) {
    const auto type = static_cast<HandoverMessageType>(type_byte);
    const std::uint32_t length = declared_length(pending);
    if (length > max_body_bytes(type)) {
      error_ = message_name(type) + " message of " + std::to_string(length) + " bytes, more than its bound of " +
               std::to_string(max_body_bytes(type));
    } else if (pending.size() - handover_frame_header_bytes >= length) {
      auto decoded = decode_message(type, pending.substr(handover_frame_header_bytes, length));
      if (decoded.message) {
        consumed_ += handover_frame_header_bytes + length;
        result.kind = Result::Kind::message;
        result.message = std::move(decoded.message);
        return result;
      }
      error_ = decoded.error;
    }
  }
  if (error_.empty()) return result;
  buffer_.clear();
  buffer_.shrink_to_fit();
  consumed_ = 0;
  result.kind = Result::Kind::bad;
  result.error = error_;
  return result;
}

std::string HandoverMessageReader::truncation() const {
  const std::string_view pending = std::string_view(buffer_).substr(consumed_);
  if (pending.empty() || !error_.empty()) return std::string();
  if (pending.size() < handover_frame_header_bytes) {
    return "the channel ended " + std::to_string(pending.size()) + " bytes into a frame's header";
  }
  const auto type = static_cast<HandoverMessageType>(static_cast<std::uint8_t>(pending[0]));
  return "the channel ended after " + std::to_string(pending.size() - handover_frame_header_bytes) + " of the " +
         std::to_string(declared_length(pending)) + " bytes of a " + message_name(type) + " message";
}

}  // namespace move
