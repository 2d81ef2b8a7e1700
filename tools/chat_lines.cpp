#include "tools/chat_lines.hpp"

#include <cctype>
#include <ctime>
#include <sstream>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "base/display_text.hpp"
#include "protocol/protocol.hpp"
#include "base/json_escape.hpp"

namespace tools {

namespace {

std::optional<boost::property_tree::ptree> parse_json(const std::string& text) {
  try {
    std::istringstream in(text);
    boost::property_tree::ptree tree;
    boost::property_tree::read_json(in, tree);
    return tree;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::uint32_t> parse_user_id(const std::string& text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// Splits off the first word; `rest` is what follows the blanks after it.
std::string first_word(const std::string& text, std::string& rest) {
  const auto end = text.find(' ');
  if (end == std::string::npos) {
    rest.clear();
    return text;
  }
  const auto next = text.find_first_not_of(' ', end);
  rest = next == std::string::npos ? std::string() : text.substr(next);
  return text.substr(0, end);
}

}  // namespace

std::string json_string(const std::string& text) { return "\"" + base::json_escape(text) + "\""; }

std::string chat_message_json(const std::string& text, std::optional<std::uint32_t> recipient) {
  std::string json = "{\"text\":" + json_string(text);
  if (recipient) json += ",\"private\":[" + std::to_string(*recipient) + "]";
  return json + "}";
}

ChatInput parse_chat_input(const std::string& raw_line) {
  std::string line = raw_line;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  ChatInput input;
  if (line.find_first_not_of(" \t") == std::string::npos) return input;
  if (line[0] != '/') {
    input.kind = ChatInput::Kind::say;
    input.text = line;
    return input;
  }
  std::string rest;
  const std::string command = first_word(line, rest);
  if (command == "/quit") {
    input.kind = ChatInput::Kind::quit;
  } else if (command == "/name") {
    if (rest.empty()) {
      input.kind = ChatInput::Kind::invalid;
      input.text = "/name needs the new name";
    } else if (rest.size() > ombrelin::protocol::max_name_bytes) {
      // The server ignores a longer name without a word; say so here instead.
      input.kind = ChatInput::Kind::invalid;
      input.text = "a name has at most " + std::to_string(ombrelin::protocol::max_name_bytes) + " bytes, this one has " +
                   std::to_string(rest.size()) + "; the name stays as it is";
    } else {
      input.kind = ChatInput::Kind::rename;
      input.text = rest;
    }
  } else if (command == "/to") {
    std::string text;
    const std::string who = first_word(rest, text);
    // Digits are always an id ("#" before them too); anything else is a name.
    const std::string digits = !who.empty() && who[0] == '#' ? who.substr(1) : who;
    const bool as_id = !digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos;
    const auto id = as_id ? parse_user_id(digits) : std::nullopt;
    if (who.empty() || text.empty() || (as_id && !id)) {
      input.kind = ChatInput::Kind::invalid;
      input.text = "usage: /to ID TEXT or /to NAME TEXT";
    } else {
      input.kind = ChatInput::Kind::say_private;
      if (id) {
        input.recipient = *id;
      } else {
        input.recipient_name = who;
      }
      input.text = text;
    }
  } else if (command == "/who" && rest.empty()) {
    input.kind = ChatInput::Kind::who;
  } else if (command == "/help" && rest.empty()) {
    input.kind = ChatInput::Kind::help;
  } else {
    input.kind = ChatInput::Kind::invalid;
    input.text = "unknown command " + command + " (try /help)";
  }
  return input;
}

std::vector<std::string> chat_help_lines() {
  return {
      "* TEXT            say TEXT to everybody",
      "* /to NAME TEXT   say TEXT to NAME only (or /to ID TEXT, /to #ID TEXT)",
      "* /who            list who is here",
      "* /name NEW       change your name",
      "* /help           show this list",
      "* /quit           leave (so does the end of input)",
  };
}

std::string printable(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const base::Utf8Character character = base::read_utf8_character(text, i);
    if (!character.valid) {
      out += base::byte_escape(static_cast<unsigned char>(text[i]));
    } else if (character.code_point != '\t' && base::is_control_character(character.code_point)) {
      out += '?';
    } else if (base::is_format_character(character.code_point)) {
      out += base::json_code_point_escape(character.code_point);
    } else {
      out.append(text, i, character.bytes);
    }
    i += character.bytes;
  }
  return out;
}

std::optional<std::uint32_t> relay_sender(const std::string& envelope) {
  const auto tree = parse_json(envelope);
  if (!tree) return std::nullopt;
  return parse_user_id(tree->get<std::string>("id", ""));
}

std::string format_private_echo(const std::string& time, const std::string& from, const std::string& to,
                                const std::string& text) {
  return "[" + printable(time) + "] " + printable(from) + " to " + printable(to) + " (private): " + printable(text);
}

std::string utc_time_text(std::chrono::system_clock::time_point at) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  return text;
}

std::string format_relay(const std::string& envelope, const std::string& message, const NameOf& name_of) {
  std::string time = "?";
  std::string sender = "someone";
  if (const auto tree = parse_json(envelope)) {
    time = tree->get<std::string>("time", time);
    if (const auto id = parse_user_id(tree->get<std::string>("id", ""))) sender = name_of(*id);
  }
  std::string line = "[" + printable(time) + "] " + printable(sender);
  const auto tree = parse_json(message);
  const auto text = tree ? tree->get_optional<std::string>("text") : boost::none;
  if (tree && tree->get_child_optional("private")) line += " (private)";
  line += ": ";
  line += printable(text ? *text : message);
  return line;
}

}  // namespace tools
