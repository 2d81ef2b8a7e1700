// The account store as the state carries it: its bytes written from one
// store and read into another, the purges' time left, hand-written states,
// and states cut short or corrupted.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "game/account_store.hpp"
#include "network/encoding.hpp"
#include "tests/game/account_store_helpers.hpp"
#include "upgrade/account_record.hpp"
#include "upgrade/upgrade_state.hpp"

namespace {

using game::AccountStore;
using namespace std::chrono_literals;
using namespace account_store_test;

// The store's bytes, as an upgrade writes them into the state.
std::string export_bytes(const AccountStore& store) { return upgrade::encode_account_store(store.export_state()); }

// The store of `state`'s bytes restored into `store`, as the image taking
// over does; false, and nothing changed, for bytes that do not decode.
bool restore(AccountStore& store, const std::string& state) {
  auto read = upgrade::read_account_store(state, upgrade::state_format_version);
  if (!read) return false;
  store.restore_state(std::move(*read));
  return true;
}

}  // namespace


namespace {

// A store with something of everything: announced and unannounced accounts,
// changed properties, accounts offline in an order, a pending purge.
void fill(AccountStore& store) {
  const auto a = store.create_account("key a");
  const auto b = store.create_account("key b");
  const auto c = store.create_account("key c");
  store.announce_all();
  store.create_account("key d");  // stays unannounced
  store.set_online(a);
  store.set_name(a, "Alice");
  store.set_trip(a, "secret");
  store.set_free_text(b, "hello");
  store.set_offline(c);
  store.set_offline(b);
  store.schedule_purge(c);
}

// Everything a client can learn of the store, one line per account.
std::vector<std::string> seen(const AccountStore& store) {
  std::vector<std::string> lines;
  for (const auto id : store.user_ids()) {
    lines.push_back(std::to_string(id) + ": " + hex(store.updates_since(id, 0)) + " key " + store.public_key(id) +
                    (store.announced(id) ? " announced" : " unannounced"));
  }
  return lines;
}

}  // namespace

TEST(HandoverTest, ARestoredStoreShowsEverythingTheOriginalShowed) {
  AccountStore original("account.db", 1h, 4);
  fill(original);
  AccountStore restored("account.db", 1h, 4);
  ASSERT_TRUE(restore(restored, export_bytes(original)));
  EXPECT_EQ(seen(restored), seen(original));
  EXPECT_EQ(restored.online_ids(), original.online_ids());
  EXPECT_EQ(restored.online_ids(), (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(restored.account_count(), 4u);
  EXPECT_EQ(restored.pending_purges(), 1u);
  // The id counter goes on, and the one offline the longest gives way first
  // at the bound, in both.
  for (AccountStore* store : {&original, &restored}) {
    EXPECT_EQ(store->create_account("key e"), 5u);
    EXPECT_FALSE(listed(*store, 3));
    EXPECT_TRUE(listed(*store, 2));
  }
  EXPECT_EQ(seen(restored), seen(original));
}

TEST(HandoverTest, APendingPurgeKeepsWhatWasLeftOfItsDelay) {
  AccountStore original("account.db", short_purge_delay);
  const auto id = original.create_account("key");
  original.set_offline(id);
  original.schedule_purge(id);
  // The restored store's own delay is long: only the carried one can purge in time.
  AccountStore restored("account.db", 1h);
  ASSERT_TRUE(restore(restored, export_bytes(original)));
  EXPECT_TRUE(eventually([&] { return !listed(restored, id); }));
}

TEST(HandoverTest, PropertiesOfAStateInAnyOrderAreKeptInKeyOrderAndTheFirstOfAKeyWins) {
  using network::encode_string;
  using network::encode_u32;
  // One account; its properties written by hand out of key order, the name twice.
  const auto property = [](std::uint32_t key, std::uint32_t revision, const std::string& value) {
    return encode_u32(key) + encode_u32(revision) + encode_u32(static_cast<std::uint32_t>(value.size())) + value;
  };
  const std::string state = encode_u32(1) + std::string(8, '\0') + encode_u32(1) + encode_u32(1) + encode_u32(5) +
                            property(240, 6, encode_string("1.2.3.4")) + property(0, 0, encode_u32(7)) +
                            property(1, 0, encode_string("key")) + property(163, 5, encode_string("Bob")) +
                            property(163, 9, encode_string("Eve")) + encode_u32(0) + encode_u32(0) + encode_u32(0);
  AccountStore store("account.db", 1h);
  ASSERT_TRUE(restore(store, state));
  EXPECT_EQ(store.name(1), "Bob");
  EXPECT_EQ(store.address(1), "1.2.3.4");
  EXPECT_EQ(store.public_key(1), "key");
  EXPECT_EQ(store.revision(1), 7);
  EXPECT_EQ(hex(store.updates_since(1, 0)), hex(encode_u32(1) + encode_u32(7) + bytes({0, 163}) + encode_string("Bob") +
                                                bytes({0, 240}) + encode_string("1.2.3.4")));
  // A property set later goes in its place among them.
  store.set_free_text(1, "hi");
  store.set_name(1, "Zed");
  EXPECT_EQ(hex(store.updates_since(1, 7)), hex(encode_u32(1) + encode_u32(9) + bytes({0, 163}) + encode_string("Zed") +
                                                bytes({0, 165}) + encode_string("hi")));
  // What it exports reads back as the same account.
  AccountStore again("account.db", 1h);
  ASSERT_TRUE(restore(again, export_bytes(store)));
  EXPECT_EQ(seen(again), seen(store));
}

TEST(HandoverTest, EveryTruncationAndTrailingByteIsRefusedAndChangesNothing) {
  AccountStore original("account.db", 1h);
  fill(original);
  const std::string state = export_bytes(original);
  AccountStore target("account.db", 1h);
  target.create_account("already here");
  const auto before = seen(target);
  for (std::size_t size = 0; size < state.size(); ++size) {
    ASSERT_FALSE(restore(target, state.substr(0, size))) << size;
  }
  EXPECT_FALSE(restore(target, state + '\0'));
  // An account count far beyond what follows it.
  std::string huge = state;
  huge[12] = '\x7f';
  EXPECT_FALSE(restore(target, huge));
  EXPECT_EQ(seen(target), before);
}
