#include "app/upgrade_state.hpp"

#include <algorithm>
#include <future>
#include <string>

#include <openssl/crypto.h>

#include "base/stop_signals.hpp"
#include "crypto/session_crypto.hpp"
#include "network/encoding.hpp"
#include "network/json_escape.hpp"
#include "network/state_encoding.hpp"

namespace app {

namespace {

constexpr std::size_t checksum_bytes = 8;
constexpr std::size_t header_bytes = state_magic.size() + 4 + 8;
// Fewer bytes than any session's state takes (its key and iv alone are 40).
constexpr std::size_t min_session_state_bytes = 40;

std::string checksum(std::string_view body) { return crypto::sha256_digest(body).substr(0, checksum_bytes); }

std::string json_string(const std::string& text) { return "\"" + network::json_escape(text) + "\""; }

}  // namespace

std::string encode_config(const base::Config& config) {
  // Every setting in table order, each as the JSON that base::Config reads back.
  struct JsonValue {
    std::string operator()(std::uint16_t value) const { return std::to_string(value); }
    std::string operator()(std::int32_t value) const { return std::to_string(value); }
    std::string operator()(const std::string& text) const { return json_string(text); }
    std::string operator()(const std::vector<std::string>& texts) const {
      std::string list = "[";
      for (std::size_t i = 0; i < texts.size(); ++i) list += (i > 0 ? "," : "") + json_string(texts[i]);
      return list + "]";
    }
  };
  std::string json;
  for (const base::Setting& setting : base::settings_table) {
    json += json.empty() ? "{\"" : ",\"";
    json += setting.name;
    json += "\":";
    config.visit(setting, [&](const auto& value) { json += JsonValue()(value); });
  }
  return json + "}";
}

// Text that does not parse throws nothing: it yields default settings with the problem kept in the
// Config.
base::Config read_config(const std::string& json) {
  // No file: the text holds every setting, and a file read now could differ.
  return base::Config(json, "", base::Config::Report::keep);
}

// Both ends are included; with both at 1, version 1 passes while 0 and 2 are refused.
bool can_read_state_format(std::uint32_t version) {
  return version >= oldest_readable_state_format && version <= state_format_version;
}

std::string encode_upgrade_state(const UpgradeState& state) {
  // Laid out in place, the length written once the body is: a room's state
  // runs to megabytes, and every copy of it is time the room does not serve.
  std::size_t room = header_bytes + state.from_version.size() + state.config_json.size() +
                     state.server_key_der.size() + state.accounts.size() + checksum_bytes + 4096;
  for (const auto& session : state.sessions) room += network::encoded_session_state_bytes(session);
  for (const auto& pattern : state.bans) room += 4 + pattern.size();
  std::string out;
  out.reserve(room);
  out += state_magic;
  out += network::encode_u32(state_format_version);
  out += network::encode_i64(0);
  out += network::encode_string(state.from_version);
  out += network::encode_string(state.config_json);
  // In place: a temporary copy of the key would go back to the heap unwiped.
  network::append_string(out, state.server_key_der);
  out += network::encode_u32(static_cast<std::uint32_t>(state.accounts.size()));
  out += state.accounts;
  out += network::encode_u32(static_cast<std::uint32_t>(state.sessions.size()));
  for (const auto& session : state.sessions) network::encode_session_state(out, session);
  out += network::encode_u32(static_cast<std::uint32_t>(state.bans.size()));
  for (const auto& pattern : state.bans) out += network::encode_string(pattern);
  const std::size_t body_bytes = out.size() - header_bytes;
  const std::string length = network::encode_i64(static_cast<std::int64_t>(body_bytes));
  out.replace(header_bytes - length.size(), length.size(), length);
  out += checksum(std::string_view(out).substr(header_bytes, body_bytes));
  return out;
}

ReadState read_upgrade_state(std::string_view bytes) {
  ReadState read;
  if (bytes.size() < header_bytes + checksum_bytes || bytes.substr(0, state_magic.size()) != state_magic) {
    read.error = "not a room's state (no magic)";
    return read;
  }
  network::BodyReader header(bytes.substr(state_magic.size(), header_bytes - state_magic.size()));
  const std::uint32_t version = header.read_u32();
  const std::int64_t length = network::read_i64(header);
  if (!can_read_state_format(version)) {
    read.error = "state format " + std::to_string(version) + " is not one this build reads (" +
                 std::to_string(oldest_readable_state_format) + " to " + std::to_string(state_format_version) + ")";
    return read;
  }
  if (length < 0 || static_cast<std::uint64_t>(length) != bytes.size() - header_bytes - checksum_bytes) {
    read.error = "the state's length is " + std::to_string(bytes.size()) + " bytes, not the " +
                 std::to_string(length) + " of its body and " + std::to_string(header_bytes + checksum_bytes) +
                 " more it says";
    return read;
  }
  const std::string_view body = bytes.substr(header_bytes, static_cast<std::size_t>(length));
  // Checked on a thread of its own while the body is decoded: the digest of
  // megabytes is as long as the decoding, and the decoder reads any bytes
  // safely. Nothing decoded is used unless the checksum matches.
  std::future<bool> checked;
  {
    const base::StopSignalsBlocked blocked;
    checked = std::async(std::launch::async, [body, expected = bytes.substr(header_bytes + body.size())] {
      return checksum(body) == expected;
    });
  }
  network::BodyReader reader(body);
  UpgradeState state;
  state.from_version = reader.read_string();
  state.config_json = reader.read_string();
  state.server_key_der = reader.read_string();
  state.accounts = reader.read_string();
  const std::uint32_t sessions = reader.read_u32();
  if (!reader.overran() && sessions <= reader.remaining()) {
    // No more than the rest could hold: the count is read before its checksum is known.
    state.sessions.reserve(std::min<std::size_t>(sessions, reader.remaining() / min_session_state_bytes));
    for (std::uint32_t i = 0; i < sessions; ++i) {
      auto session = network::read_session_state(reader);
      if (!session) break;
      state.sessions.push_back(std::move(*session));
    }
  }
  const std::uint32_t bans = reader.read_u32();
  for (std::uint32_t i = 0; i < bans && !reader.overran() && i <= reader.remaining(); ++i) {
    state.bans.push_back(reader.read_string());
  }
  if (!checked.get()) {
    OPENSSL_cleanse(state.server_key_der.data(), state.server_key_der.size());
    read.error = "the state's checksum does not match";
    return read;
  }
  if (reader.overran() || state.sessions.size() != sessions || state.bans.size() != bans || !reader.empty()) {
    OPENSSL_cleanse(state.server_key_der.data(), state.server_key_der.size());
    read.error = "the state's body does not decode";
    return read;
  }
  read.state = std::move(state);
  return read;
}

}  // namespace app
