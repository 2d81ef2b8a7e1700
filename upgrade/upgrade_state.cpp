#include "upgrade/upgrade_state.hpp"

#include <algorithm>
#include <future>
#include <string>

#include <openssl/crypto.h>

#include "base/json_escape.hpp"
#include "base/stop_signals.hpp"
#include "crypto/session_crypto.hpp"
#include "upgrade/record_codec.hpp"

namespace upgrade {

namespace {

constexpr std::size_t checksum_bytes = 8;
constexpr std::size_t header_bytes = state_magic.size() + 4 + 8;

std::string checksum(std::string_view body) { return crypto::sha256_digest(body).substr(0, checksum_bytes); }

std::string json_string(const std::string& text) { return "\"" + base::json_escape(text) + "\""; }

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
  static const base::Config defaults("{}", "", base::Config::Report::keep);
  std::string json;
  for (const base::Setting& setting : base::settings_table) {
    // The host's own settings, read again from config.json where the room
    // is taken over, and settings added after the first images, are written
    // only when set: the text of a room that does not move, at those
    // settings' defaults, stays as older images read it.
    if ((setting.host_local || !setting.carried_at_default) && config.same_value(setting, defaults)) continue;
    json += json.empty() ? "{\"" : ",\"";
    json += setting.name;
    json += "\":";
    config.visit(setting, [&](const auto& value) { json += JsonValue()(value); });
  }
  return json + "}";
}

base::Config read_config(const std::string& json) {
  // No file: the text holds every setting, and a file read now could differ.
  return base::Config(json, "", base::Config::Report::keep);
}

bool can_read_state_format(std::uint32_t version) {
  return version >= oldest_readable_state_format && version <= state_format_version;
}

std::string encode_upgrade_state(const UpgradeState& state) {
  // Laid out in place, the length written once the body is: a room's state
  // runs to megabytes, and every copy of it is time the room does not serve.
  std::string out;
  out.reserve(header_bytes + encoded_bytes(state, state_format_version) + checksum_bytes);
  RecordWriter writer(out);
  writer.raw(reinterpret_cast<const unsigned char*>(state_magic.data()), state_magic.size());
  writer.u32(state_format_version);
  writer.u64(0);
  FieldWriter<RecordWriter>(writer, state_format_version).value(state);
  const std::size_t body_bytes = out.size() - header_bytes;
  writer.patch_u64(header_bytes - 8, body_bytes);
  out += checksum(std::string_view(out).substr(header_bytes, body_bytes));
  return out;
}

ReadState read_upgrade_state(std::string_view bytes) {
  ReadState read;
  if (bytes.size() < header_bytes + checksum_bytes || bytes.substr(0, state_magic.size()) != state_magic) {
    read.error = "not a room's state (no magic)";
    return read;
  }
  RecordReader header(bytes.substr(state_magic.size(), header_bytes - state_magic.size()));
  const std::uint32_t version = header.u32();
  const auto length = static_cast<std::int64_t>(header.u64());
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
  // safely (no count makes it allocate for more than the rest could hold).
  // Nothing decoded is used unless the checksum matches.
  std::future<bool> checked;
  {
    const base::StopSignalsBlocked blocked;
    checked = std::async(std::launch::async, [body, expected = bytes.substr(header_bytes + body.size())] {
      return checksum(body) == expected;
    });
  }
  RecordReader reader(body);
  UpgradeState state = read_record<UpgradeState>(reader, version);
  state.format = version;
  if (!checked.get()) {
    OPENSSL_cleanse(state.server_key_der.data(), state.server_key_der.size());
    read.error = "the state's checksum does not match";
    return read;
  }
  if (reader.overran() || !reader.empty()) {
    OPENSSL_cleanse(state.server_key_der.data(), state.server_key_der.size());
    read.error = "the state's body does not decode";
    return read;
  }
  read.state = std::move(state);
  return read;
}

}  // namespace upgrade
