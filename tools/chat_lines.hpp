#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tools {

/// `text` as a JSON string literal, quotes included: quote, backslash and
/// control bytes escaped, every other byte (UTF-8 included) as it is.
std::string json_string(const std::string& text);

/// The chat message the tool sends: {"text":"..."}, plus "private":[ID] when
/// it goes to one user only.
std::string chat_message_json(const std::string& text, std::optional<std::uint32_t> recipient = std::nullopt);

/// What one line typed on standard input asks for.
struct ChatInput {
  enum class Kind { nothing, say, say_private, rename, who, help, quit, invalid };
  Kind kind = Kind::nothing;
  /// say, say_private: the text; rename: the new name; invalid: why.
  std::string text;
  /// say_private: the recipient's user id, when it was given as one.
  std::uint32_t recipient = 0;
  /// say_private: the recipient's name, when it was given as one (empty otherwise).
  std::string recipient_name;
};

/// Reads "TEXT", "/to ID TEXT" or "/to NAME TEXT" (an ID is digits, or "#"
/// and digits; a NAME is one word), "/name NEW", "/who", "/help" and "/quit"
/// (a trailing carriage return is dropped).
ChatInput parse_chat_input(const std::string& line);

/// What /help shows, one line per command, without line feeds.
std::vector<std::string> chat_help_lines();

/// `text` made safe for a terminal: control characters other than tab (C0,
/// DEL and C1) become '?', so a peer's message can't move the cursor or change
/// the terminal's state; format characters (bidirectional controls, zero-width
/// characters) are shown as their escapes ("\u202e"), so that none can reorder
/// or hide what is around it; each byte that is not well-formed UTF-8 is shown
/// as "\xNN".
std::string printable(const std::string& text);

/// Resolves a user id to the name to show.
using NameOf = std::function<std::string(std::uint32_t id)>;

/// The sender's user id in a MessageRelay envelope ({"id":"N",...}); nothing
/// when the envelope can't be read.
std::optional<std::uint32_t> relay_sender(const std::string& envelope);

/// The line the tool shows for a private line it sent, since the server
/// relays it only to the recipient: "[TIME] FROM to TO (private): TEXT".
std::string format_private_echo(const std::string& time, const std::string& from, const std::string& to,
                                const std::string& text);

/// The UTC time as the server writes it in envelopes: YYYY-MM-DDTHH:MM:SS.
std::string utc_time_text(std::chrono::system_clock::time_point at);

/// One readable line for a MessageRelay: "[TIME] NAME: TEXT", with
/// "(private)" after the name when the message named its recipients. A
/// message without a "text" member is shown as its JSON; no newline.
std::string format_relay(const std::string& envelope, const std::string& message, const NameOf& name_of);

}  // namespace tools
