#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/settings_table.hpp"

namespace base {

/// The configuration file the server reads, relative to its working directory.
constexpr const char* default_config_path = "./config.json";

/// The largest configuration file that is read: a settings file is a few
/// hundred bytes, and a bigger one is a mistake (a log or a device named
/// config.json) that must not take the memory or the time to read it.
constexpr std::size_t max_config_file_bytes = 1024 * 1024;

/// One setting as an operator reads it: the member name and the value shown
/// as JSON text (`39390`, `"KAV Server"`, `["10.0.*"]`).
struct SettingText {
  std::string name;
  std::string value;
};

/// The server's settings: built from a JSON text of overriding values merged
/// over ./config.json, every missing or unusable value at its built-in
/// default. A plain copyable value; a running server replaces its copy on
/// reload instead of changing one.
class Config {
public:
  /// Whether construction writes its problems and notes to the log as it
  /// meets them, or only keeps them (for a check that must not start a log).
  enum class Report { log, keep };

  /// Reads ./config.json under `overrides`. Never throws: problems are logged.
  explicit Config(const std::string& overrides);
  /// Same, with the file read from `file_path` instead of ./config.json.
  Config(const std::string& overrides, const std::string& file_path, Report report = Report::log);

  std::uint16_t port() const { return values_.port; }
  const std::string& server_name() const { return values_.server_name; }
  const std::string& stage() const { return values_.stage; }
  std::int32_t capacity() const { return values_.capacity; }
  /// Seconds an admitted connection has to send Login; in a full room one
  /// that has not by then is the first to give way to a newcomer.
  std::int32_t login_start_seconds() const { return values_.login_start_seconds; }
  /// New connections per second one address may open while the room is full
  /// (the burst is one second's worth); beyond it they are refused and nobody
  /// gives way to them. 0 or less: nobody gives way at all.
  std::int32_t full_room_connections_per_second() const { return values_.full_room_connections_per_second; }
  std::int32_t receive_limit_1() const { return values_.receive_limit_1; }
  std::int32_t receive_limit_2() const { return values_.receive_limit_2; }
  const std::vector<std::string>& blocking_address_patterns() const { return values_.blocking_address_patterns; }
  /// Path of the admin console's Unix socket, relative to the working
  /// directory unless absolute; empty: no console.
  const std::string& admin_socket() const { return values_.admin_socket; }
  /// HOST:PORT where the metrics are served over HTTP; empty: not served.
  const std::string& metrics_address() const { return values_.metrics_address; }
  /// Seconds the kernel waits for a player's peer to acknowledge what was
  /// sent to it, or to answer its keep-alive probes, before it ends the
  /// connection (TCP_USER_TIMEOUT); 0: the kernel's own limits.
  std::int32_t dead_peer_timeout_seconds() const { return values_.dead_peer_timeout_seconds; }
  /// Seconds of silence on a player's connection after which the kernel
  /// probes its peer (TCP_KEEPIDLE); 0: no keep-alive probes.
  std::int32_t keepalive_seconds() const { return values_.keepalive_seconds; }
  /// Leading bits of an IPv6 peer address that count as one address, and as
  /// one prefix, in every per-address and per-prefix rule.
  std::int32_t ipv6_address_prefix() const { return values_.ipv6_address_prefix; }
  std::int32_t ipv6_network_prefix() const { return values_.ipv6_network_prefix; }
  /// The room's service address ("10.213.77.100/24") that a move carries to
  /// the standby; empty: the room can't be moved.
  const std::string& move_address() const { return values_.move_address; }
  /// The operator's program that moves the service address (argv); empty: the built-in way.
  const std::vector<std::string>& move_address_command() const { return values_.move_address_command; }
  /// The move channel's credentials: files named here, never keys.
  const std::string& move_psk_file() const { return values_.move_psk_file; }
  const std::string& move_certificate_file() const { return values_.move_certificate_file; }
  const std::string& move_key_file() const { return values_.move_key_file; }
  const std::string& move_ca_file() const { return values_.move_ca_file; }
  const std::string& move_peer_name() const { return values_.move_peer_name; }

  /// Calls `visitor` with the value of `setting`, a row of settings_table
  /// (see visit_setting), for code that handles every setting alike.
  template <typename Visitor>
  void visit(const Setting& setting, Visitor&& visitor) const {
    visit_setting(values_, setting, std::forward<Visitor>(visitor));
  }
  /// Whether `setting` has the same value here and in `other`, compared in
  /// full (two long values may differ only past what settings_text shows).
  bool same_value(const Setting& setting, const Config& other) const;

  /// Everything that made a source or a value unusable, each as the message of
  /// its error line, in the order met: the JSON reader's messages and one
  /// "Config: ..." line per value that did not convert. Empty for a clean file.
  const std::vector<std::string>& problems() const { return problems_; }
  /// Remarks that change nothing (members with names no setting has), each
  /// as the message of its information line.
  const std::vector<std::string>& notes() const { return notes_; }

  /// This configuration with `port` in place of its own.
  Config with_port(std::uint16_t port) const;
  /// This configuration with the admin console's socket and the metrics'
  /// address in place of its own (both are bound once, at start).
  Config with_admin_endpoints(const std::string& admin_socket, const std::string& metrics_address) const;
  /// This configuration with the host's own settings (Setting::host_local)
  /// of `host` in place of its own: a room taken over keeps its settings,
  /// the host's are those of the host it runs on.
  Config with_host_settings(const Config& host) const;
  /// Every setting in the order of settings_table, shown as an operator reads it.
  std::vector<SettingText> settings_text() const;

private:
  SettingValues values_ = default_setting_values();
  std::vector<std::string> problems_;
  std::vector<std::string> notes_;
};

}  // namespace base
