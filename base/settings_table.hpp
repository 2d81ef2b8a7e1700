#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace base {

/// The value of every setting, one member each, in the order of
/// settings_table. Config holds one; every member has its row in the table
/// (checked when this header compiles), which says how the setting is
/// named, defaulted, read, shown and checked.
struct SettingValues {
  std::uint16_t port = 0;
  std::string server_name;
  std::string stage;
  std::int32_t capacity = 0;
  std::int32_t login_start_seconds = 0;
  std::int32_t full_room_connections_per_second = 0;
  std::int32_t receive_limit_1 = 0;
  std::int32_t receive_limit_2 = 0;
  std::vector<std::string> blocking_address_patterns;
  std::string admin_socket;
  std::string metrics_address;
  std::int32_t dead_peer_timeout_seconds = 0;
  std::int32_t keepalive_seconds = 0;
  std::int32_t ipv6_address_prefix = 0;
  std::int32_t ipv6_network_prefix = 0;
  std::string move_address;
  std::vector<std::string> move_address_command;
  std::string move_psk_file;
  std::string move_certificate_file;
  std::string move_key_file;
  std::string move_ca_file;
  std::string move_peer_name;
};

/// The member of SettingValues that one setting fills, by its type: a whole
/// number (unsigned 16-bit or signed 32-bit), a text, or a list of texts.
using SettingMember = std::variant<std::uint16_t SettingValues::*, std::int32_t SettingValues::*,
                                   std::string SettingValues::*, std::vector<std::string> SettingValues::*>;

/// One setting: its member name in config.json, the member of SettingValues
/// it fills, its default, how a value converts, what `--check` warns of, and
/// its reference text for operators. Made by the functions below it.
struct Setting {
  constexpr Setting(const char* setting_name, SettingMember setting_member)
      : name(setting_name), member(setting_member) {}

  const char* name;
  SettingMember member;
  /// The default of a whole-number setting.
  long long default_number = 0;
  /// The default of a text setting (a list's default is empty).
  const char* default_text = "";
  /// The range of a whole number: a value outside it keeps the default,
  /// with a problem line.
  long long min = 0;
  long long max = 0;
  /// Whether a whole number may carry a sign; when not, "+5" is no number
  /// and "-5" is out of range.
  bool allow_sign = true;
  /// The unit of the value for the reference, in Markdown ("seconds",
  /// "`HOST:PORT`"); empty when the type says all.
  const char* unit = "";
  /// What the setting does, for operators, in Markdown: `code` and
  /// [links](#anchor) into docs/operating.md.
  const char* meaning = "";
  /// `--check`'s warnings, each the end of a "Config: NAME VALUE ..." line:
  /// for a value of 0 or less, for 0, and for one in [1, warning_minimum).
  const char* warning_if_not_positive = nullptr;
  const char* warning_if_zero = nullptr;
  const char* warning_if_below_minimum = nullptr;
  long long warning_minimum = 0;
  /// Whether `--check` warns of the text "null" (what a JSON null reads as).
  bool warns_of_null = false;
  /// Whether the setting belongs to the host rather than the room: the
  /// upgrade and the move carry the room's settings only, and the image or
  /// host that takes the room over reads these from its own config.json.
  bool host_local = false;
  /// Whether the settings an upgrade carries name it at its default too;
  /// settings added later are named only when set, so that the text an
  /// older image reads keeps its form.
  bool carried_at_default = true;

  constexpr Setting warns_if_not_positive(const char* warning) const {
    Setting copy = *this;
    copy.warning_if_not_positive = warning;
    return copy;
  }
  constexpr Setting warns_if_zero(const char* warning) const {
    Setting copy = *this;
    copy.warning_if_zero = warning;
    return copy;
  }
  constexpr Setting warns_if_below(long long minimum, const char* warning) const {
    Setting copy = *this;
    copy.warning_minimum = minimum;
    copy.warning_if_below_minimum = warning;
    return copy;
  }
  constexpr Setting warns_if_null() const {
    Setting copy = *this;
    copy.warns_of_null = true;
    return copy;
  }
  constexpr Setting of_the_host() const {
    Setting copy = *this;
    copy.host_local = true;
    return copy;
  }
  constexpr Setting carried_only_when_set() const {
    Setting copy = *this;
    copy.carried_at_default = false;
    return copy;
  }
};

/// A whole number in [min, max], written with or without a sign.
constexpr Setting whole_number_setting(const char* name, std::int32_t SettingValues::*member, long long default_number,
                                       long long min, long long max, const char* unit, const char* meaning) {
  Setting setting(name, member);
  setting.default_number = default_number;
  setting.min = min;
  setting.max = max;
  setting.unit = unit;
  setting.meaning = meaning;
  return setting;
}

/// Any signed 32-bit whole number.
constexpr Setting int32_setting(const char* name, std::int32_t SettingValues::*member, long long default_number,
                                const char* unit, const char* meaning) {
  return whole_number_setting(name, member, default_number, std::numeric_limits<std::int32_t>::min(),
                              std::numeric_limits<std::int32_t>::max(), unit, meaning);
}

/// A port, 1 to 65535 with no sign: a port of 0 would bind TCP and UDP to
/// two different ports chosen by the system.
constexpr Setting port_setting(const char* name, std::uint16_t SettingValues::*member, long long default_number,
                               const char* meaning) {
  Setting setting(name, member);
  setting.default_number = default_number;
  setting.min = 1;
  setting.max = std::numeric_limits<std::uint16_t>::max();
  setting.allow_sign = false;
  setting.meaning = meaning;
  return setting;
}

/// A text; an object or an array has no text of its own and reads as "".
constexpr Setting text_setting(const char* name, std::string SettingValues::*member, const char* default_text,
                               const char* unit, const char* meaning) {
  Setting setting(name, member);
  setting.default_text = default_text;
  setting.unit = unit;
  setting.meaning = meaning;
  return setting;
}

/// An array of texts, empty by default; a lone text is a problem, not a list of one.
constexpr Setting text_list_setting(const char* name, std::vector<std::string> SettingValues::*member,
                                    const char* meaning) {
  Setting setting(name, member);
  setting.meaning = meaning;
  return setting;
}

/// The largest dead_peer_timeout_seconds: the kernel takes it in
/// milliseconds as a signed 32-bit integer.
constexpr std::int32_t max_dead_peer_timeout_seconds = 2147483;
/// The largest keepalive_seconds, the kernel's bound on TCP_KEEPIDLE.
constexpr std::int32_t max_keepalive_seconds = 32767;
/// A dead-peer timeout below this cuts players whose link merely stalls for
/// a few seconds (retransmissions back off: 0.2, 0.4, 0.8, 1.6 s ...).
constexpr std::int32_t min_steady_dead_peer_timeout_seconds = 10;

/// Every setting, in the order in which they are read, shown, carried
/// across an upgrade and listed in the reference. Everything that handles
/// settings one by one walks this table.
inline constexpr std::array<Setting, 22> settings_table = {{
    port_setting("port", &SettingValues::port, 39390,
                 "TCP listening port and UDP port, both on all IPv4 addresses (0 is out of range: it would put TCP "
                 "and UDP on two different random ports)"),
    text_setting("server_name", &SettingValues::server_name, "KAV Server", "", "the name in the UDP status answer")
        .warns_if_null(),
    text_setting("stage", &SettingValues::stage, "stage:Ostrevin", "",
                 "the stage text sent to clients after `Hello` and shown in the status answer")
        .warns_if_null(),
    int32_setting("capacity", &SettingValues::capacity, 20, "",
                  "most players connected at once; further connections get `Refused` (0 or less refuses everybody)")
        .warns_if_not_positive("admits nobody"),
    int32_setting("login_start_seconds", &SettingValues::login_start_seconds, 10, "seconds",
                  "in a full room, a connection that has not sent `Login` within this time is the first to give way "
                  "to a newcomer, whatever its address (clients send `Login` at once after `Admitted`)"),
    int32_setting("full_room_connections_per_second", &SettingValues::full_room_connections_per_second, 10,
                  "connections/s per address",
                  "while the room is full, new connections one address may have looked at in a second (one "
                  "second's worth at once); beyond it they get `Refused` and nobody gives way to them; 0 or less: "
                  "nobody gives way at all, as a full room refused everybody before"),
    int32_setting("receive_limit_1", &SettingValues::receive_limit_1, 60, "bytes/s",
                  "above this receive rate a session's commands are dropped, one log line each")
        .warns_if_not_positive("drops every command a player sends"),
    int32_setting("receive_limit_2", &SettingValues::receive_limit_2, 100, "bytes/s",
                  "above this receive rate a session is closed (\"banished\")")
        .warns_if_not_positive("banishes every player at its first frame"),
    text_list_setting("blocking_address_patterns", &SettingValues::blocking_address_patterns,
                      "peer addresses matching any pattern are closed at once without a word; a CIDR block of either "
                      "family matches the addresses it contains (`\"10.0.0.0/8\"`, `\"2001:db8::/32\"`); any other "
                      "pattern is a wildcard on the address's text: `*` is any run of characters, `?` one character, "
                      "everything else itself (`\"10.0.*\"`, `\"192.168.1.?\"`)"),
    text_setting("admin_socket", &SettingValues::admin_socket, "admin.sock", "a path",
                 "the admin console's Unix socket, relative to the working directory unless absolute; `\"\"` turns "
                 "the console off (see [Admin console](#admin-console)); needs a restart"),
    text_setting("metrics_address", &SettingValues::metrics_address, "", "`HOST:PORT`",
                 "where the Prometheus metrics are served over HTTP, a numeric address (`\"127.0.0.1:9390\"`, "
                 "`\"[::1]:9390\"`; see [Metrics](#metrics)); `\"\"`, the default, serves none; needs a restart"),
    whole_number_setting(
        "dead_peer_timeout_seconds", &SettingValues::dead_peer_timeout_seconds, 30, 0, max_dead_peer_timeout_seconds,
        "seconds",
        "how long what was sent to a player may go unacknowledged, or its keep-alive probes unanswered, before the "
        "kernel ends the connection (`TCP_USER_TIMEOUT`): a player whose link died without a word (a pulled cable, "
        "a NAT that forgot it) is logged out with `Connection timed out: ID from ADDR` and its slot freed; a link "
        "that merely stalls or loses packets for less is kept; 0: the kernel's own limits (15 minutes and more with "
        "data waiting)")
        .warns_if_zero(
            "leaves a dead player with data waiting to the kernel's limits: its slot stays taken for 15 minutes or "
            "more")
        .warns_if_below(min_steady_dead_peer_timeout_seconds,
                        "cuts a player whose link stalls that long (a lossy or roaming link does)"),
    whole_number_setting(
        "keepalive_seconds", &SettingValues::keepalive_seconds, 30, 0, max_keepalive_seconds, "seconds",
        "silence on a player's connection after which the kernel probes the peer (`TCP_KEEPIDLE`), then every third "
        "of it, at least every second (`TCP_KEEPINTVL`); in a quiet room this is how a dead link is found: it ends "
        "at a probe that finds the peer silent for `dead_peer_timeout_seconds` (at the defaults 40 s after its last "
        "word: the first probe at 30 s, the second at 40 s), or after 3 unanswered probes when that is 0; 0: no "
        "probes")
        .warns_if_zero(
            "sends no keep-alive probes: a dead player in a quiet room keeps its slot until something is sent to it"),
    whole_number_setting(
        "ipv6_address_prefix", &SettingValues::ipv6_address_prefix, 64, 1, 128, "bits",
        "the leading bits of an IPv6 peer address that count as one address (an IPv4 address is one by itself): "
        "the full room's give-way and per-address bound, the account budget per address and the status answers "
        "per source count the addresses of one such block as one (see [Limits](limits.md#addresses-and-prefixes))")
        .carried_only_when_set(),
    whole_number_setting(
        "ipv6_network_prefix", &SettingValues::ipv6_network_prefix, 48, 1, 128, "bits",
        "the leading bits of an IPv6 peer address that count as one prefix, as an IPv4 /24 does: the account "
        "budget per network and the status answers per prefix count the addresses of one such block together")
        .carried_only_when_set(),
    text_setting("move_address", &SettingValues::move_address, "", "`ADDRESS/LENGTH`",
                 "the room's service address, the one its players connect to, held by an interface of this host "
                 "(`\"10.213.77.100/24\"`, `\"fd00::100/64\"`); a [move](moving.md) takes it off this host and puts "
                 "it on the standby's; `\"\"`, the default: the room can't be moved")
        .of_the_host(),
    text_list_setting("move_address_command", &SettingValues::move_address_command,
                      "the program, with its arguments, that moves `move_address` in place of the built-in netlink "
                      "and announcement (keepalived, a cloud provider's floating address): run with no shell, "
                      "`{action}` (`release` or `take`), `{address}`, `{prefix}` and `{interface}` replaced in each "
                      "argument (see [Moving a room](moving.md)); `[]`: the built-in way")
        .of_the_host(),
    text_setting("move_psk_file", &SettingValues::move_psk_file, "", "a path",
                 "the pre-shared key file of the move channel (`identity NAME` and `key HEX` lines; see "
                 "[Moving a room](moving.md)); used when no `move_certificate_file` is set")
        .of_the_host(),
    text_setting("move_certificate_file", &SettingValues::move_certificate_file, "", "a path",
                 "this host's certificate chain (PEM) for the move channel; with `move_key_file`, `move_ca_file` "
                 "and `move_peer_name` in place of a pre-shared key")
        .of_the_host(),
    text_setting("move_key_file", &SettingValues::move_key_file, "", "a path",
                 "the private key (PEM) of `move_certificate_file`")
        .of_the_host(),
    text_setting("move_ca_file", &SettingValues::move_ca_file, "", "a path",
                 "the CA certificates (PEM) that sign the other host's chain on the move channel")
        .of_the_host(),
    text_setting("move_peer_name", &SettingValues::move_peer_name, "", "",
                 "the name (DNS name or IP address) the other host's certificate must carry on the move channel")
        .of_the_host(),
}};

/// Calls `visitor` with the member of `values` (const or not) that `setting`
/// fills: a std::uint16_t, std::int32_t, std::string or std::vector<std::string>.
template <typename Values, typename Visitor>
void visit_setting(Values& values, const Setting& setting, Visitor&& visitor) {
  std::visit([&](auto member) { visitor(values.*member); }, setting.member);
}

/// The values of every setting at its default.
SettingValues default_setting_values();

/// The type of `setting` as the reference shows it, in Markdown: "integer
/// 1–65535", "signed 32-bit integer, seconds", "array of strings".
std::string setting_type_text(const Setting& setting);
/// The default of `setting` as JSON text: `39390`, `"KAV Server"`, `[]`.
std::string setting_default_text(const Setting& setting);

/// The settings reference that `ombrelin-server --help-config` prints: a
/// line or two on the file, then per setting its name alone on a line and,
/// indented by four, its type and default on one line and its meaning
/// wrapped below (Markdown's `code` and [links](#anchor) shown as plain text).
std::string settings_reference_text();
/// The same reference as the Markdown table of docs/operating.md, its
/// heading and rule lines included, one line per setting.
std::string settings_reference_markdown();

namespace settings_table_checks {

// Stands for a value of any type in a braced list, to count the members of an aggregate.
struct AnyMember {
  template <typename T>
  operator T() const;
};

template <typename T, typename Indices, typename = void>
struct BracedFrom : std::false_type {};
template <typename T, std::size_t... I>
struct BracedFrom<T, std::index_sequence<I...>, std::void_t<decltype(T{(void(I), AnyMember{})...})>>
    : std::true_type {};

// How many members the aggregate T has: the most values a braced list for it takes.
template <typename T, std::size_t N = 0>
constexpr std::size_t member_count() {
  if constexpr (BracedFrom<T, std::make_index_sequence<N + 1>>::value) {
    return member_count<T, N + 1>();
  } else {
    return N;
  }
}

constexpr bool same_text(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) ++a, ++b;
  return *a == *b;
}

constexpr bool names_and_members_are_distinct() {
  for (std::size_t i = 0; i < settings_table.size(); ++i) {
    for (std::size_t j = i + 1; j < settings_table.size(); ++j) {
      if (same_text(settings_table[i].name, settings_table[j].name)) return false;
      if (settings_table[i].member == settings_table[j].member) return false;
    }
  }
  return true;
}

}  // namespace settings_table_checks

// A member of SettingValues with no row would be read, shown and carried by
// nothing; two rows of one name or one member would read one setting twice.
static_assert(settings_table_checks::member_count<SettingValues>() == settings_table.size(),
              "every member of SettingValues needs its row in settings_table, and every row its member");
static_assert(settings_table_checks::names_and_members_are_distinct(),
              "each row of settings_table needs a name and a member of its own");

}  // namespace base
