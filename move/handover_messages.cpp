#include "move/handover_messages.hpp"

#include <stdexcept>

namespace move {

namespace {

void put_u16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value & 0xff));
}

void put_u32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

void put_text(std::string& out, const std::string& text, const char* field) {
  if (text.size() > max_handover_text_bytes) throw std::invalid_argument(std::string(field) + " is too long");
  put_u16(out, static_cast<std::uint16_t>(text.size()));
  out += text;
}

void put_nonce(std::string& out, const HandoverNonce& nonce) {
  out.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
}

// A cursor over one body: every read checks what is left first, and the
// first failure names the field and stays.
class BodyCursor {
public:
  explicit BodyCursor(std::string_view body) : body_(body) {}

  bool u16(std::uint16_t& value, const char* field) {
    if (!take(2, field)) return false;
    value = static_cast<std::uint16_t>(byte(0) << 8 | byte(1));
    at_ += 2;
    return true;
  }

  bool u32(std::uint32_t& value, const char* field) {
    if (!take(4, field)) return false;
    value = static_cast<std::uint32_t>(byte(0)) << 24 | static_cast<std::uint32_t>(byte(1)) << 16 |
            static_cast<std::uint32_t>(byte(2)) << 8 | byte(3);
    at_ += 4;
    return true;
  }

  bool text(std::string& value, const char* field) {
    std::uint16_t length = 0;
    if (!u16(length, field)) return false;
    if (length > max_handover_text_bytes) {
      fail(std::string(field) + " of " + std::to_string(length) + " bytes, more than " +
           std::to_string(max_handover_text_bytes));
      return false;
    }
    if (!take(length, field)) return false;
    value.assign(body_.substr(at_, length));
    at_ += length;
    return true;
  }

  bool nonce(HandoverNonce& value) {
    if (!take(value.size(), "nonce")) return false;
    for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<unsigned char>(body_[at_ + i]);
    at_ += value.size();
    return true;
  }

  std::string rest() {
    std::string value(body_.substr(at_));
    at_ = body_.size();
    return value;
  }

  // Whether the whole body was read, and nothing failed.
  bool finish() {
    if (!error_.empty()) return false;
    if (at_ != body_.size()) {
      fail(std::to_string(body_.size() - at_) + " bytes after the last field");
      return false;
    }
    return true;
  }

  const std::string& error() const { return error_; }

private:
  unsigned int byte(std::size_t offset) const { return static_cast<unsigned char>(body_[at_ + offset]); }

  bool take(std::size_t bytes, const char* field) {
    if (!error_.empty()) return false;
    if (body_.size() - at_ < bytes) {
      fail(std::string("cut short in its ") + field);
      return false;
    }
    return true;
  }

  void fail(std::string error) {
    if (error_.empty()) error_ = std::move(error);
  }

  std::string_view body_;
  std::size_t at_ = 0;
  std::string error_;
};

std::string body_of(const HandoverMessage& message) {
  std::string body;
  std::visit(
      [&body](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, Hello>) {
          if (m.formats.size() > max_handover_formats) throw std::invalid_argument("the hello names too many formats");
          put_u16(body, m.channel_version);
          put_text(body, m.build_version, "the build version");
          put_u16(body, static_cast<std::uint16_t>(m.formats.size()));
          for (const auto format : m.formats) put_u32(body, format);
          put_text(body, m.room_name, "the room's name");
        } else if constexpr (std::is_same_v<M, Accept>) {
          put_u32(body, m.format);
          put_nonce(body, m.nonce);
        } else if constexpr (std::is_same_v<M, Refuse>) {
          put_text(body, m.reason, "the reason");
        } else if constexpr (std::is_same_v<M, State>) {
          if (m.bytes.size() > max_handover_state_bytes - handover_nonce_bytes - 4) {
            throw std::invalid_argument("the state is larger than a hand-over carries");
          }
          body.reserve(handover_nonce_bytes + 4 + m.bytes.size());
          put_nonce(body, m.nonce);
          put_u32(body, m.format);
          body += m.bytes;
        } else if constexpr (std::is_same_v<M, Failed> || std::is_same_v<M, TakeBack>) {
          put_nonce(body, m.nonce);
          put_text(body, m.reason, "the reason");
        } else {
          put_nonce(body, m.nonce);
        }
      },
      message);
  return body;
}

}  // namespace

bool Hello::operator==(const Hello& o) const {
  return channel_version == o.channel_version && build_version == o.build_version && formats == o.formats &&
         room_name == o.room_name;
}
bool Accept::operator==(const Accept& o) const { return format == o.format && nonce == o.nonce; }
bool Refuse::operator==(const Refuse& o) const { return reason == o.reason; }
bool State::operator==(const State& o) const { return nonce == o.nonce && format == o.format && bytes == o.bytes; }
bool Serving::operator==(const Serving& o) const { return nonce == o.nonce; }
bool Failed::operator==(const Failed& o) const { return nonce == o.nonce && reason == o.reason; }
bool Go::operator==(const Go& o) const { return nonce == o.nonce; }
bool TakeBack::operator==(const TakeBack& o) const { return nonce == o.nonce && reason == o.reason; }

HandoverMessageType type_of(const HandoverMessage& message) {
  // The variant's alternatives are in the order of the type bytes.
  return static_cast<HandoverMessageType>(message.index() + 1);
}

std::string message_name(HandoverMessageType type) {
  switch (type) {
    case HandoverMessageType::hello: return "hello";
    case HandoverMessageType::accept: return "accept";
    case HandoverMessageType::refuse: return "refuse";
    case HandoverMessageType::state: return "state";
    case HandoverMessageType::serving: return "serving";
    case HandoverMessageType::failed: return "failed";
    case HandoverMessageType::go: return "go";
    case HandoverMessageType::take_back: return "take back";
  }
  return "message " + std::to_string(static_cast<unsigned>(type));
}

bool is_message_type(std::uint8_t byte) {
  return byte >= static_cast<std::uint8_t>(HandoverMessageType::hello) &&
         byte <= static_cast<std::uint8_t>(HandoverMessageType::take_back);
}

std::uint32_t max_body_bytes(HandoverMessageType type) {
  return type == HandoverMessageType::state ? max_handover_state_bytes : max_handover_control_bytes;
}

std::string encode_message(const HandoverMessage& message) {
  const std::string body = body_of(message);
  std::string frame;
  frame.reserve(handover_frame_header_bytes + body.size());
  frame.push_back(static_cast<char>(type_of(message)));
  put_u32(frame, static_cast<std::uint32_t>(body.size()));
  frame += body;
  return frame;
}

DecodedMessage decode_message(HandoverMessageType type, std::string_view body) {
  BodyCursor in(body);
  DecodedMessage out;
  if (!is_message_type(static_cast<std::uint8_t>(type))) {
    out.error = "unknown message type " + std::to_string(static_cast<unsigned>(type));
    return out;
  }
  switch (type) {
    case HandoverMessageType::hello: {
      Hello m;
      std::uint16_t count = 0;
      in.u16(m.channel_version, "channel version");
      in.text(m.build_version, "build version");
      if (in.u16(count, "count of formats") && count > max_handover_formats) {
        out.error =
            "hello names " + std::to_string(count) + " formats, more than " + std::to_string(max_handover_formats);
        return out;
      }
      for (std::uint16_t i = 0; i < count && in.error().empty(); ++i) {
        std::uint32_t format = 0;
        if (in.u32(format, "formats")) m.formats.push_back(format);
      }
      in.text(m.room_name, "room name");
      if (in.finish()) out.message = std::move(m);
      break;
    }
    case HandoverMessageType::accept: {
      Accept m;
      in.u32(m.format, "format");
      in.nonce(m.nonce);
      if (in.finish()) out.message = m;
      break;
    }
    case HandoverMessageType::refuse: {
      Refuse m;
      in.text(m.reason, "reason");
      if (in.finish()) out.message = std::move(m);
      break;
    }
    case HandoverMessageType::state: {
      State m;
      in.nonce(m.nonce);
      if (in.u32(m.format, "format")) m.bytes = in.rest();
      if (in.finish()) out.message = std::move(m);
      break;
    }
    case HandoverMessageType::serving: {
      Serving m;
      in.nonce(m.nonce);
      if (in.finish()) out.message = m;
      break;
    }
    case HandoverMessageType::failed: {
      Failed m;
      in.nonce(m.nonce);
      in.text(m.reason, "reason");
      if (in.finish()) out.message = std::move(m);
      break;
    }
    case HandoverMessageType::go: {
      Go m;
      in.nonce(m.nonce);
      if (in.finish()) out.message = m;
      break;
    }
    case HandoverMessageType::take_back: {
      TakeBack m;
      in.nonce(m.nonce);
      in.text(m.reason, "reason");
      if (in.finish()) out.message = std::move(m);
      break;
    }
  }
  if (!out.message && out.error.empty()) out.error = message_name(type) + " " + in.error();
  return out;
}

std::string nonce_text(const HandoverNonce& nonce) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (const auto byte : nonce) {
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 0xf]);
  }
  return text;
}

}  // namespace move
