#include "upgrade/upgrade_state.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "network/encoding.hpp"
#include "tests/support/record_fields.hpp"

namespace {

using upgrade::UpgradeState;
using network::SessionState;

SessionState session(std::int32_t id) {
  SessionState state;
  state.descriptor = 7 + id;
  state.values.id = id;
  state.values.address = "10.0.0." + std::to_string(id);
  state.values.udp_port = 40000;
  state.values.encrypt_outgoing = true;
  state.values.inbound_encrypted = id % 2 == 0;
  state.key = std::string(16, 'k');
  state.iv = std::string(16, 'v');
  state.outgoing.last_block.fill(0x11);
  state.outgoing.partial[0] = 0x22;
  state.outgoing.partial_size = 1;
  state.inbound.last_block.fill(0x33);
  state.inbound.partial_size = 15;
  state.peer_key_der = "der";
  state.received_bytes = 1234;
  state.receive_window_age_seconds = 29;
  state.sent_bytes = -1;
  state.send_window_age_seconds = 1LL << 40;
  state.handshake_level = 15;
  state.handshake_age_seconds = 3;
  state.datagram_level = 100000;
  state.datagram_age_ms = 17;
  state.values.accounts_created = 1;
  state.values.total_received_bytes = 1ULL << 33;
  state.values.total_sent_bytes = 77;
  state.unterminated = std::string("\xf1\x00half", 6);
  state.unwritten = "framed\x7e";
  state.queued = {{"first", true}, {std::string("\x14\x00", 2), false}, {"", true}};
  state.login_sent = true;
  state.admitted_age_ms = 60000;
  state.login_grace_left_ms = -1;
  return state;
}

UpgradeState sample() {
  UpgradeState state;
  state.from_version = "0.2.0+a";
  state.config_json = R"({"port":39390})";
  state.server_key_der = std::string("\x30\x82\x01\x00secret", 10);
  state.accounts = std::string("\x00\x00\x00\x02 accounts", 13);
  state.sessions = {session(1), session(2)};
  state.bans = {"10.0.0.*", "192.168.1.7"};
  return state;
}

// Field by field, through the session's field list: a field added to it is compared too.
void expect_same(const SessionState& a, const SessionState& b) {
  const auto a_fields = test_support::ListFields::of(a);
  const auto b_fields = test_support::ListFields::of(b);
  ASSERT_EQ(a_fields.size(), b_fields.size());
  for (std::size_t i = 0; i < a_fields.size(); ++i) EXPECT_EQ(a_fields[i], b_fields[i]);
}

TEST(UpgradeState, RoundTripsEveryField) {
  const UpgradeState original = sample();
  const auto read = upgrade::read_upgrade_state(upgrade::encode_upgrade_state(original));
  ASSERT_TRUE(read.state) << read.error;
  EXPECT_EQ(read.state->from_version, original.from_version);
  EXPECT_EQ(read.state->config_json, original.config_json);
  EXPECT_EQ(read.state->server_key_der, original.server_key_der);
  EXPECT_EQ(read.state->accounts, original.accounts);
  ASSERT_EQ(read.state->sessions.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    expect_same(read.state->sessions[i], original.sessions[i]);
    EXPECT_EQ(read.state->sessions[i], original.sessions[i]);
  }
  EXPECT_EQ(read.state->bans, original.bans);
}

TEST(UpgradeState, EveryTruncationIsRefused) {
  const std::string bytes = upgrade::encode_upgrade_state(sample());
  for (std::size_t size = 0; size < bytes.size(); ++size) {
    const auto read = upgrade::read_upgrade_state(std::string_view(bytes).substr(0, size));
    ASSERT_FALSE(read.state) << size;
    ASSERT_FALSE(read.error.empty()) << size;
  }
}

TEST(UpgradeState, EveryChangedByteIsRefusedWithItsReason) {
  const std::string bytes = upgrade::encode_upgrade_state(sample());
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    std::string changed = bytes;
    changed[at] = static_cast<char>(changed[at] ^ 0x40);
    ASSERT_FALSE(upgrade::read_upgrade_state(changed).state) << at;
  }
  struct Case {
    const char* name;
    std::size_t at;
    char value;
    const char* reason;
  };
  const std::size_t body = upgrade::state_magic.size() + 12;
  const Case cases[] = {
      {"magic", 0, 'X', "no magic"},
      {"format version", upgrade::state_magic.size() + 3, 9, "state format 9"},
      {"length", upgrade::state_magic.size() + 11, 1, "length"},
      {"body", body + 5, 'Z', "checksum"},
      // The body no longer decodes either: the checksum is still the reason given.
      {"a length in the body", body, '\x7f', "checksum"},
      {"the count of sessions", body + 4 + 7 + 4 + 14 + 4 + 10 + 4 + 13, '\x7f', "checksum"},
      {"checksum", bytes.size() - 1, 0, "checksum"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string changed = bytes;
    changed[c.at] = changed[c.at] == c.value ? static_cast<char>(c.value + 1) : c.value;
    const auto read = upgrade::read_upgrade_state(changed);
    EXPECT_FALSE(read.state);
    EXPECT_NE(read.error.find(c.reason), std::string::npos) << read.error;
  }
}

// Well framed and checksummed, but holding a session no session can be in.
TEST(UpgradeState, ImpossibleSessionValuesAreRefused) {
  struct Case {
    const char* name;
    void (*spoil)(SessionState&);
  };
  const Case cases[] = {
      {"a short key", [](SessionState& s) { s.key = "short"; }},
      {"a short IV", [](SessionState& s) { s.iv.clear(); }},
      {"a whole block as the partial one", [](SessionState& s) { s.outgoing.partial_size = 16; }},
      {"no descriptor", [](SessionState& s) { s.descriptor = -1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpgradeState state = sample();
    c.spoil(state.sessions[1]);
    const auto read = upgrade::read_upgrade_state(upgrade::encode_upgrade_state(state));
    EXPECT_FALSE(read.state);
    EXPECT_NE(read.error.find("does not decode"), std::string::npos) << read.error;
  }
}

TEST(UpgradeState, CheckAcceptsOnlyTheFormatsThisBuildReads) {
  EXPECT_TRUE(upgrade::can_read_state_format(upgrade::state_format_version));
  // The format the builds before this one write is taken over too.
  EXPECT_TRUE(upgrade::can_read_state_format(1));
  EXPECT_FALSE(upgrade::can_read_state_format(upgrade::state_format_version + 1));
  EXPECT_FALSE(upgrade::can_read_state_format(0));
}

TEST(UpgradeConfig, TheSettingsReadBackToTheSameValues) {
  const base::Config original(
      R"({"port": 4100, "server_name": "quote \" back \\ slash \t tab", "stage": "st\u00e9ge", "capacity": 7,
          "login_start_seconds": 3, "full_room_connections_per_second": 2, "receive_limit_1": 11,
          "receive_limit_2": 22, "blocking_address_patterns": ["10.0.*", "192.168.1.1"],
          "admin_socket": "", "metrics_address": "127.0.0.1:9390", "dead_peer_timeout_seconds": 45,
          "keepalive_seconds": 0})",
      "", base::Config::Report::keep);
  const base::Config read = upgrade::read_config(upgrade::encode_config(original));
  EXPECT_EQ(read.settings_text().size(), original.settings_text().size());
  for (std::size_t i = 0; i < read.settings_text().size(); ++i) {
    EXPECT_EQ(read.settings_text()[i].value, original.settings_text()[i].value) << read.settings_text()[i].name;
  }
  EXPECT_EQ(read.server_name(), "quote \" back \\ slash \t tab");
  EXPECT_EQ(read.blocking_address_patterns(), original.blocking_address_patterns());
  // A room whose console is off keeps it off, and its metrics where they were.
  EXPECT_EQ(read.admin_socket(), "");
  EXPECT_EQ(read.metrics_address(), "127.0.0.1:9390");
}

}  // namespace
