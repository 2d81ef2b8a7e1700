#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/config.hpp"
#include "network/session_state.hpp"
#include "upgrade/record_codec.hpp"
#include "upgrade/session_record.hpp"

namespace upgrade {

/// The oldest state format this build reads (state_format_version is the one it writes).
constexpr std::uint32_t oldest_readable_state_format = 1;
/// The first bytes of every state.
constexpr std::string_view state_magic = "OMBRSTAT";
/// Most bytes a state may have: far above 10,000 accounts and a full room
/// with full write queues, and a bound on what a reader allocates.
constexpr std::uint64_t max_state_bytes = std::uint64_t{1} << 32;

/// Everything a running room hands to the image that takes it over, in
/// memory only: the version that wrote it, the settings in effect, the
/// server's private key, the account store, and every session.
struct UpgradeState {
  std::string from_version;
  /// The settings as a JSON object (see encode_config).
  std::string config_json;
  /// Secret: wiped by whoever holds it once it is used.
  std::string server_key_der;
  /// The account store's record (encode_account_store), read on a thread
  /// of its own as the sessions are taken over.
  std::string accounts;
  std::vector<network::SessionState> sessions;
  /// The admin console's bans, in the order they were added: they hold for
  /// the process's life, which an upgrade does not end.
  std::vector<std::string> bans;
  /// The format the state was read in (not a field: the envelope's).
  std::uint32_t format = state_format_version;
};

/// The envelope's body, each field once, in this order.
template <>
struct Fields<UpgradeState> {
  static constexpr const char* name = "room";
  template <class R, class V>
  static void visit(R& r, V& v) {
    v.field("from_version", r.from_version);
    v.field("config_json", r.config_json);
    v.field("server_key_der", r.server_key_der);
    v.field("accounts", r.accounts);
    v.field("sessions", r.sessions);
    v.field("bans", r.bans);
  }
  static bool acceptable(const UpgradeState&) { return true; }
};

/// The state laid out for another image: the magic, the format version, the
/// body's length in bytes, the body, and the first eight bytes of the
/// body's SHA-256 as its checksum.
std::string encode_upgrade_state(const UpgradeState& state);

/// What reading a state gave: the state, or why there is none.
struct ReadState {
  std::optional<UpgradeState> state;
  std::string error;
};
/// Reads a state that encode_upgrade_state wrote; refuses (with the reason)
/// one with another magic, a format version this build does not read, a
/// length that does not match, a checksum that does not match, or a body
/// that does not decode to the end exactly.
ReadState read_upgrade_state(std::string_view bytes);

/// Whether this build can take over a state of format `version`.
bool can_read_state_format(std::uint32_t version);

/// The settings as a JSON object that base::Config reads back to the same values.
std::string encode_config(const base::Config& config);
/// The settings of encode_config's text; problems of the text are kept, not logged.
base::Config read_config(const std::string& json);

}  // namespace upgrade
