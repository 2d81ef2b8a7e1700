// Every record of a room's state through its field list: each field filled
// with a value of its own, written, read back and compared field by field,
// so that a field added to a list is written, read and compared here with
// no test of its own; and the state format 1 that earlier builds wrote,
// read from a fixture they made.

#include <cstddef>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "game/account_store.hpp"
#include "tests/support/record_fields.hpp"
#include "upgrade/account_record.hpp"
#include "upgrade/session_record.hpp"
#include "upgrade/upgrade_state.hpp"

namespace {

using test_support::FillFields;
using test_support::ListFields;

// What every session must hold to be read at all (Fields::acceptable), on
// top of the values of its own that each field has.
void make_acceptable(network::SessionState& state) {
  state.key.resize(upgrade::cipher_block_bytes, 'k');
  state.iv.resize(upgrade::cipher_block_bytes, 'v');
  state.outgoing.partial_size %= upgrade::cipher_block_bytes;
  state.inbound.partial_size %= upgrade::cipher_block_bytes;
}

network::SessionState filled_session(unsigned seed) {
  network::SessionState state;
  FillFields fill(upgrade::state_format_version, seed);
  fill.value(state);
  make_acceptable(state);
  return state;
}

template <class Record>
void expect_same_fields(const Record& read, const Record& written) {
  const auto read_fields = ListFields::of(read);
  const auto written_fields = ListFields::of(written);
  ASSERT_EQ(read_fields.size(), written_fields.size());
  for (std::size_t i = 0; i < read_fields.size(); ++i) EXPECT_EQ(read_fields[i], written_fields[i]);
}

// How many members an aggregate has: the most values, each convertible to
// anything, that brace-initialise it. A member added to a record's struct
// and not to its field list makes the two counts differ.
struct AnyValue {
  template <class T>
  operator T() const;
};
template <class T, class... Values>
constexpr auto brace_initialises(int) -> decltype(T{std::declval<Values>()...}, true) {
  return true;
}
template <class T, class... Values>
constexpr bool brace_initialises(...) {
  return false;
}
template <class T, class... Values>
constexpr std::size_t member_count() {
  if constexpr (brace_initialises<T, Values..., AnyValue>(0)) {
    return member_count<T, Values..., AnyValue>();
  } else {
    return sizeof...(Values);
  }
}

// The fields a record's list names at its own level (a nested record or a
// list counts as one; what only older formats carried counts as none).
struct CountFields {
  std::size_t count = 0;
  template <class T>
  void field(const char*, T&&, upgrade::Formats = {}) {
    ++count;
  }
  template <class T>
  void gone(const char*, upgrade::Formats) {}
};
template <class Record>
std::size_t listed_fields() {
  Record record{};
  CountFields counter;
  upgrade::Fields<Record>::visit(record, counter);
  return counter.count;
}

TEST(RecordFields, EveryMemberOfARecordIsInItsFieldList) {
  using Store = game::AccountStoreState;
  EXPECT_EQ(listed_fields<Store>(), member_count<Store>());
  EXPECT_EQ(listed_fields<Store::Property>(), member_count<Store::Property>());
  EXPECT_EQ(listed_fields<Store::Account>(), member_count<Store::Account>());
  EXPECT_EQ(listed_fields<Store::Unannounced>(), member_count<Store::Unannounced>());
  EXPECT_EQ(listed_fields<Store::Offline>(), member_count<Store::Offline>());
  EXPECT_EQ(listed_fields<Store::Purge>(), member_count<Store::Purge>());
  EXPECT_EQ(listed_fields<crypto::CfbStream::Position>(), member_count<crypto::CfbStream::Position>());
  EXPECT_EQ(listed_fields<network::QueuedFrame>(), member_count<network::QueuedFrame>());
  // The session's list names its plain values one by one, in the order the
  // state has always carried them.
  EXPECT_EQ(listed_fields<network::SessionState>(),
            member_count<network::SessionState>() - 1 + member_count<network::SessionValues>());
  // The format the state was read in is the envelope's, not the body's.
  EXPECT_EQ(listed_fields<upgrade::UpgradeState>(), member_count<upgrade::UpgradeState>() - 1);
}

// Two seeds: every flag goes over both as true and as false.
constexpr unsigned seeds[] = {0, 1};

TEST(RecordFields, EverySessionFieldRoundTrips) {
  for (const unsigned seed : seeds) {
    SCOPED_TRACE(seed);
    const network::SessionState written = filled_session(seed);
    std::string bytes;
    upgrade::encode_session_record(bytes, written);
    EXPECT_EQ(bytes.size(), upgrade::encoded_bytes(written, upgrade::state_format_version));
    upgrade::RecordReader reader(bytes);
    const auto read = upgrade::read_session_record(reader, upgrade::state_format_version);
    ASSERT_TRUE(read);
    EXPECT_TRUE(reader.empty());
    expect_same_fields(*read, written);
  }
}

TEST(RecordFields, EveryAccountStoreFieldRoundTrips) {
  for (const unsigned seed : seeds) {
    SCOPED_TRACE(seed);
    game::AccountStoreState written;
    FillFields(upgrade::state_format_version, seed).value(written);
    const std::string bytes = upgrade::encode_account_store(written);
    EXPECT_EQ(bytes.size(), upgrade::encoded_bytes(written, upgrade::state_format_version));
    const auto read = upgrade::read_account_store(bytes, upgrade::state_format_version);
    ASSERT_TRUE(read);
    expect_same_fields(*read, written);
  }
}

TEST(RecordFields, EveryFieldOfTheRoomRoundTripsThroughTheEnvelope) {
  for (const unsigned seed : seeds) {
    SCOPED_TRACE(seed);
    upgrade::UpgradeState written;
    FillFields(upgrade::state_format_version, seed).value(written);
    for (auto& session : written.sessions) make_acceptable(session);
    const std::string bytes = upgrade::encode_upgrade_state(written);
    const auto read = upgrade::read_upgrade_state(bytes);
    ASSERT_TRUE(read.state) << read.error;
    EXPECT_EQ(read.state->format, upgrade::state_format_version);
    expect_same_fields(*read.state, written);
  }
}

// Each record cut short anywhere, or with a count far beyond what follows,
// is refused: the reader never takes a partial record for a whole one.
TEST(RecordFields, EveryTruncationOfARecordIsRefused) {
  std::string session;
  upgrade::encode_session_record(session, filled_session(0));
  for (std::size_t size = 0; size < session.size(); ++size) {
    upgrade::RecordReader reader(std::string_view(session).substr(0, size));
    ASSERT_FALSE(upgrade::read_session_record(reader, upgrade::state_format_version)) << size;
  }
  game::AccountStoreState store;
  FillFields(upgrade::state_format_version, 0).value(store);
  const std::string accounts = upgrade::encode_account_store(store);
  for (std::size_t size = 0; size < accounts.size(); ++size) {
    ASSERT_FALSE(upgrade::read_account_store(std::string_view(accounts).substr(0, size), upgrade::state_format_version))
        << size;
  }
}

TEST(RecordFields, ACountNoRestCouldHoldIsRefusedBeforeAnythingIsAllocated) {
  // The account count (after the id counter and the offline sequence) says
  // two billion accounts of at least eight bytes each.
  game::AccountStoreState store;
  std::string bytes = upgrade::encode_account_store(store);
  bytes[12] = '\x7f';
  EXPECT_FALSE(upgrade::read_account_store(bytes, upgrade::state_format_version));
  // As many as fit is not too many.
  upgrade::RecordReader reader(std::string(24, '\0'));
  EXPECT_TRUE(reader.plausible_count(3, 8));
  EXPECT_FALSE(reader.plausible_count(4, 8));
}

// The bytes of tests/upgrade/fixtures/state_v1.bin, which a build writing
// format 1 made (write_state_v1.cpp beside it says with what).
std::string fixture_v1() {
  std::ifstream in(std::string(OMBRELIN_SOURCE_DIR) + "/tests/upgrade/fixtures/state_v1.bin", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(StateFormat1, AStateOfTheBuildsBeforeIsTakenOverWithEveryPlayer) {
  const std::string bytes = fixture_v1();
  ASSERT_FALSE(bytes.empty());
  const auto read = upgrade::read_upgrade_state(bytes);
  ASSERT_TRUE(read.state) << read.error;
  const upgrade::UpgradeState& state = *read.state;
  EXPECT_EQ(state.format, 1u);
  EXPECT_EQ(state.from_version, "0.2.0");
  EXPECT_EQ(state.config_json, R"({"port":39399,"server_name":"Fixture","capacity":7})");
  EXPECT_EQ(state.server_key_der, "not a key");
  EXPECT_EQ(state.bans, (std::vector<std::string>{"10.9.*", "192.0.2.1"}));
  ASSERT_EQ(state.sessions.size(), 2u);
  for (std::int32_t id = 1; id <= 2; ++id) {
    SCOPED_TRACE(id);
    const network::SessionState& s = state.sessions[static_cast<std::size_t>(id - 1)];
    EXPECT_EQ(s.descriptor, 20 + id);
    EXPECT_EQ(s.values.id, id);
    EXPECT_EQ(s.values.address, "127.0.0." + std::to_string(id));
    EXPECT_EQ(s.values.udp_port, 50000 + id);
    EXPECT_TRUE(s.values.encrypt_outgoing);
    EXPECT_EQ(s.values.inbound_encrypted, id == 1);
    EXPECT_EQ(s.key, std::string(16, static_cast<char>('a' + id)));
    EXPECT_EQ(s.iv, std::string(16, static_cast<char>('p' + id)));
    EXPECT_EQ(s.outgoing.last_block[15], 0x10 + id);
    EXPECT_EQ(s.outgoing.partial[0], 0x5a);
    EXPECT_EQ(s.outgoing.partial_size, 1u);
    EXPECT_EQ(s.inbound.last_block[0], 0x20 + id);
    EXPECT_EQ(s.inbound.partial_size, 0u);
    EXPECT_EQ(s.peer_key_der, id == 1 ? "peer-der" : "");
    EXPECT_EQ(s.received_bytes, 100 * id);
    EXPECT_EQ(s.receive_window_age_seconds, 3 * id);
    EXPECT_EQ(s.sent_bytes, 200 * id);
    EXPECT_EQ(s.send_window_age_seconds, 4 * id);
    EXPECT_EQ(s.handshake_level, 5 * id);
    EXPECT_EQ(s.handshake_age_seconds, 6 * id);
    EXPECT_EQ(s.datagram_level, 7 * id);
    EXPECT_EQ(s.datagram_age_ms, 8 * id);
    EXPECT_EQ(s.values.accounts_created, id);
    // Format 1 carried no totals: the console counts from the upgrade on.
    EXPECT_EQ(s.values.total_received_bytes, 0u);
    EXPECT_EQ(s.values.total_sent_bytes, 0u);
    EXPECT_EQ(s.unterminated, id == 1 ? "half a frame" : "");
    EXPECT_EQ(s.unwritten, id == 2 ? std::string("framed\x00out", 10) : "");
    ASSERT_EQ(s.queued.size(), id == 1 ? 2u : 0u);
    if (id == 1) {
      EXPECT_EQ(s.queued[0].payload, "queued one");
      EXPECT_TRUE(s.queued[0].encrypted);
      EXPECT_EQ(s.queued[1].payload, "queued two");
      EXPECT_FALSE(s.queued[1].encrypted);
    }
    EXPECT_TRUE(s.login_sent);
    EXPECT_EQ(s.admitted_age_ms, 1000 * id);
    EXPECT_EQ(s.login_grace_left_ms, id == 1 ? -1 : 2500);
  }
  const auto store_state = upgrade::read_account_store(state.accounts, state.format);
  ASSERT_TRUE(store_state);
  game::AccountStore store("account.db");
  store.restore_state(*store_state);
  EXPECT_EQ(store.user_ids(), (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(store.name(1), "Ann");
  EXPECT_EQ(store.name(2), "Bob");
  EXPECT_EQ(store.name(3), "Cid");
  EXPECT_EQ(store.public_key(2), "bob-key");
  EXPECT_EQ(store.online_ids(), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_TRUE(store.announced(2));
  EXPECT_FALSE(store.announced(3));
  EXPECT_EQ(store.pending_purges(), 1u);
  EXPECT_EQ(store.create_account("next"), 4u);
}

TEST(StateFormat1, EveryChangedByteOfTheFixtureIsRefused) {
  const std::string bytes = fixture_v1();
  ASSERT_FALSE(bytes.empty());
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    std::string changed = bytes;
    changed[at] = static_cast<char>(changed[at] ^ 0x40);
    ASSERT_FALSE(upgrade::read_upgrade_state(changed).state) << at;
  }
}

}  // namespace
