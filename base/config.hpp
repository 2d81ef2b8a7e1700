#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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

  std::uint16_t port() const { return port_; }
  const std::string& server_name() const { return server_name_; }
  const std::string& stage() const { return stage_; }
  std::int32_t capacity() const { return capacity_; }
  /// Seconds an admitted connection has to send Login; in a full room one
  /// that has not by then is the first to give way to a newcomer.
  std::int32_t login_start_seconds() const { return login_start_seconds_; }
  /// New connections per second one address may open while the room is full
  /// (the burst is one second's worth); beyond it they are refused and nobody
  /// gives way to them. 0 or less: nobody gives way at all.
  std::int32_t full_room_connections_per_second() const { return full_room_connections_per_second_; }
  std::int32_t receive_limit_1() const { return receive_limit_1_; }
  std::int32_t receive_limit_2() const { return receive_limit_2_; }
  const std::vector<std::string>& blocking_address_patterns() const { return blocking_address_patterns_; }
  /// Path of the admin console's Unix socket, relative to the working
  /// directory unless absolute; empty: no console.
  const std::string& admin_socket() const { return admin_socket_; }
  /// HOST:PORT where the metrics are served over HTTP; empty: not served.
  const std::string& metrics_address() const { return metrics_address_; }
  /// Seconds the kernel waits for a player's peer to acknowledge what was
  /// sent to it, or to answer its keep-alive probes, before it ends the
  /// connection (TCP_USER_TIMEOUT); 0: the kernel's own limits.
  std::int32_t dead_peer_timeout_seconds() const { return dead_peer_timeout_seconds_; }
  /// Seconds of silence on a player's connection after which the kernel
  /// probes its peer (TCP_KEEPIDLE); 0: no keep-alive probes.
  std::int32_t keepalive_seconds() const { return keepalive_seconds_; }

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
  /// Every setting in field order, shown as an operator reads it.
  std::vector<SettingText> settings_text() const;

private:
  std::uint16_t port_ = 39390;
  std::string server_name_ = "KAV Server";
  std::string stage_ = "stage:Ostrevin";
  std::int32_t capacity_ = 20;
  std::int32_t login_start_seconds_ = 10;
  std::int32_t full_room_connections_per_second_ = 10;
  std::int32_t receive_limit_1_ = 60;
  std::int32_t receive_limit_2_ = 100;
  std::vector<std::string> blocking_address_patterns_;
  std::string admin_socket_ = "admin.sock";
  std::string metrics_address_;
  std::int32_t dead_peer_timeout_seconds_ = 30;
  std::int32_t keepalive_seconds_ = 30;
  std::vector<std::string> problems_;
  std::vector<std::string> notes_;
};

/// `text` as a JSON string literal, escaped as json_escape_for_display does
/// (base/display_text.hpp: control and format characters as "\uXXXX", bytes
/// that are not UTF-8 as "\\xNN"), cut at the last character that ends
/// within `max_shown_value_bytes` with "..." so that a huge value can't make a
/// huge line.
std::string quoted_for_display(const std::string& text);

/// The largest dead_peer_timeout_seconds: the kernel takes it in
/// milliseconds as a signed 32-bit integer.
constexpr std::int32_t max_dead_peer_timeout_seconds = 2147483;
/// The largest keepalive_seconds, the kernel's bound on TCP_KEEPIDLE.
constexpr std::int32_t max_keepalive_seconds = 32767;

/// How much of one value a problem line or a setting line shows.
constexpr std::size_t max_shown_value_bytes = 80;

}  // namespace base
