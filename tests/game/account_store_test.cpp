#include "game/account_store.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "network/encoding.hpp"
#include "tests/game/account_store_helpers.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using game::AccountStore;
using namespace std::chrono_literals;
using namespace account_store_test;

// The threads of this process, as Linux lists them.
std::size_t thread_count() {
  // Each directory entry here stands for one live thread, the main thread included, so the result
  // is useful for comparing two moments rather than as a fixed number.
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++count;
  }
  return count;
}

// ---------------------------------------------------------------- accounts

TEST(AccountStoreTest, CreateAccountHandsOutIdsFromOneAndKeepsEachKey) {
  // The tests reuse this name and still expect the first id to be 1, so a new store must start
  // empty whatever ran before.
  AccountStore store("account.db");
  EXPECT_EQ(store.create_account("key"), 1u);
  // The same key again makes a second account: a key does not identify an account and is not
  // checked for duplicates.
  EXPECT_EQ(store.create_account("key"), 2u);
  EXPECT_EQ(store.user_ids(), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(store.revision(1), 1);
  EXPECT_EQ(store.revision(2), 1);
  EXPECT_EQ(store.public_key(1), "key");
  // The key is kept as bytes, zero bytes included.
  const std::string der = bytes({0x30, 0x00, 0x82, 0xFF});
  const auto id = store.create_account(der);
  EXPECT_EQ(id, 3u);
  EXPECT_EQ(store.public_key(id), der);
}

TEST(AccountStoreTest, MissingAccountsGiveEmptyResults) {
  AccountStore store("account.db");
  // Revision 0 stands for no account, since an account that exists has at least revision 1. Id 0
  // and an id not yet handed out read alike, without an error.
  EXPECT_EQ(store.revision(0), 0);
  EXPECT_EQ(store.revision(5), 0);
  EXPECT_EQ(store.public_key(5), "");
  EXPECT_EQ(store.updates_since(5, 0), "");
  EXPECT_TRUE(store.user_ids().empty());
}

TEST(AccountStoreTest, IdsAreNeverReusedAfterAPurge) {
  AccountStore store("account.db", short_purge_delay);
  const auto first = store.create_account("a");
  store.set_offline(first);
  store.schedule_purge(first);
  ASSERT_TRUE(eventually([&] { return store.user_ids().empty(); }));
  // The store is empty here, so a next id worked out from the accounts kept would be 1 again. The
  // counter has to live apart from them, or an old id could come to mean another user.
  EXPECT_EQ(store.create_account("a"), first + 1);
}

TEST(AccountStoreTest, SettingTheStoredValueAgainRaisesNothing) {
  AccountStore store("account.db");
  const auto id = store.create_account("k");
  store.set_online(id);
  EXPECT_EQ(store.revision(id), 2);
  store.set_online(id);
  EXPECT_EQ(store.revision(id), 2);
  // Going offline is a change of the stored flag from 1 to 0, not a removal, so it raises the
  // revision as well.
  store.set_offline(id);
  EXPECT_EQ(store.revision(id), 3);
  store.set_udp_port(id, 40000);
  store.set_udp_port(id, 40000);
  store.set_address(id, "10.0.0.5");
  store.set_address(id, "10.0.0.5");
  // Each repeated pair counts once: the port makes revision 4 and the address revision 5.
  EXPECT_EQ(store.revision(id), 5);
  // The initial name counts as stored.
  store.set_name(id, "???");
  EXPECT_EQ(store.revision(id), 5);
}

TEST(AccountStoreTest, TextSettersKeepTheirLengthRules) {
  // A pointer to member lets one loop cover four setters with the same signature; a setter with
  // another parameter type would not fit this table.
  struct Case {
    const char* name;
    void (AccountStore::*setter)(std::uint32_t, const std::string&);
    std::string value;
    bool stored;
  };
  const Case cases[] = {
      {"empty name", &AccountStore::set_name, "", false},
      {"one-byte name", &AccountStore::set_name, "a", true},
      {"32-byte name", &AccountStore::set_name, std::string(32, 'n'), true},
      {"33-byte name", &AccountStore::set_name, std::string(33, 'n'), false},
      {"empty secret", &AccountStore::set_trip, "", false},
      {"64-byte secret", &AccountStore::set_trip, std::string(64, 's'), true},
      {"65-byte secret", &AccountStore::set_trip, std::string(65, 's'), false},
      {"empty free text", &AccountStore::set_free_text, "", false},
      {"64-byte free text", &AccountStore::set_free_text, std::string(64, 'f'), true},
      {"65-byte free text", &AccountStore::set_free_text, std::string(65, 'f'), false},
      {"empty address", &AccountStore::set_address, "", true},
      {"long address", &AccountStore::set_address, std::string(300, 'a'), true},
  };
  // A new store for each case keeps the start at revision 1, so a revision of 2 proves the value
  // was stored and 1 that it was ignored. An address has no length limit up to the 300 bytes
  // tried, and an empty one is stored, unlike the other three texts.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountStore store("account.db");
    const auto id = store.create_account("k");
    (store.*c.setter)(id, c.value);
    EXPECT_EQ(store.revision(id), c.stored ? 2 : 1);
  }
}

TEST(AccountStoreTest, StoredValuesTravelInTheirEncodings) {
  AccountStore store("account.db");
  const auto id = store.create_account("k");
  // Each setter is followed by a request with the revision before it, which isolates its entry. A
  // text travels as a two-byte key, a four-byte length with the high byte first, and the bytes:
  // 163 is 00 A3 and 32 is 00 00 00 20.
  store.set_name(id, std::string(32, 'n'));
  EXPECT_EQ(store.updates_since(id, 1), bytes({0, 0, 0, 1, 0, 0, 0, 2, 0x00, 0xA3, 0, 0, 0, 32}) + std::string(32, 'n'));
  store.set_free_text(id, "hi");
  EXPECT_EQ(hex(store.updates_since(id, 2)), "00 00 00 01 00 00 00 03 00 A5 00 00 00 02 68 69");
  store.set_trip(id, "secret");
  // The secret itself does not travel: the entry holds the 20-character code derived from it, so
  // its length is 20 although "secret" has 6 bytes.
  EXPECT_EQ(store.updates_since(id, 3), bytes({0, 0, 0, 1, 0, 0, 0, 4, 0x00, 0xA4, 0, 0, 0, 20}) + "XhQJmA6@@Bi+yv=P@pE1");
  store.set_address(id, "");
  // An empty text still gets an entry with length 0, which tells the reader that the address
  // changed to nothing.
  EXPECT_EQ(hex(store.updates_since(id, 4)), "00 00 00 01 00 00 00 05 00 F0 00 00 00 00");
}

// ---------------------------------------------------------------- trip codes

TEST(TripCodeTest, KnownSecretGivesItsCode) {
  // SHA-512("secret") begins BD 2B 1A AF 7E F4 F0 9B E9 F5 2C E2 D8 D5 99 67
  // 4D 81 AA 9D; 0xBD = 189, 189 mod 78 = 33 -> 'X'; 0x2B = 43 -> 'h'; ...
  EXPECT_EQ(game::trip_code("secret"), "XhQJmA6@@Bi+yv=P@pE1");
  // Uses a secret of 64 bytes, the longest that set_trip accepts.
  EXPECT_EQ(game::trip_code(std::string(64, 'x')), "hS(L)QBv9aTeH4&XwewG");
}

TEST(TripCodeTest, CodesAreTwentyPrintableCharactersAndRepeatable) {
  // The last secret holds a zero byte and 0xFF, so the hash must run over the string's size and
  // not stop at a terminator.
  const std::string secrets[] = {"a", "secret", std::string(64, 's'), bytes({0, 0xFF, 0x7E})};
  for (const auto& secret : secrets) {
    SCOPED_TRACE(hex(secret));
    const auto code = game::trip_code(secret);
    ASSERT_EQ(code.size(), game::trip_code_chars);
    for (char c : code) {
      // Leaves the printable characters without the space. Bytes from 0x80 up fail whether char is
      // signed, where they are negative, or unsigned, where they are too large.
      EXPECT_TRUE(c > ' ' && c < 0x7F) << static_cast<int>(c);
      // The double quote lies inside the printable range, so it needs a check of its own.
      EXPECT_NE(c, '"');
    }
    EXPECT_EQ(game::trip_code(secret), code);
  }
  EXPECT_NE(game::trip_code("a"), game::trip_code("b"));
}

TEST(TripCodeTest, SameSecretSetTwiceRaisesOnce) {
  AccountStore store("account.db");
  const auto id = store.create_account("k");
  store.set_trip(id, "secret");
  // The same secret gives the same code, so the value already stored does not change and the
  // revision stays at 2.
  store.set_trip(id, "secret");
  EXPECT_EQ(store.revision(id), 2);
  store.set_trip(id, "other");
  EXPECT_EQ(store.revision(id), 3);
}

// ---------------------------------------------------------------- updates_since

TEST(UpdatesSinceTest, RegistrationSequenceSinceZero) {
  AccountStore store("account.db");
  const auto id = store.create_account("public key bytes");
  store.set_online(id);
  store.set_address(id, "10.0.0.5");
  store.set_udp_port(id, 40000);
  ASSERT_EQ(store.revision(id), 4);
  const std::string expected = bytes({0, 0, 0, 1, 0, 0, 0, 4,  // id 1, revision 4
                                      0x00, 0x02, 0x01,        // online 1
                                      0x00, 0xA3, 0, 0, 0, 3}) +
                               "???" + bytes({0x00, 0xF0, 0, 0, 0, 8}) + "10.0.0.5" +
                               bytes({0x00, 0xF1, 0x9C, 0x40});  // udp port 40000
  EXPECT_EQ(hex(store.updates_since(id, 0)), hex(expected));
}

TEST(UpdatesSinceTest, HeadAndOnlyTheNewerEntries) {
  AccountStore store("account.db");
  const auto id = store.create_account("k");
  store.set_online(id);
  store.set_address(id, "h");
  store.set_udp_port(id, 7);
  struct Case {
    const char* name;
    std::uint32_t since;
    std::string expected;
  };
  // The setters above put the flag at revision 2, the address at 3 and the port at 4. With nothing
  // newer the result is empty, without even the 8-byte head. Read as a signed number, 0xFFFFFFFF
  // would be -1 and everything would count as newer.
  const Case cases[] = {
      {"at the current revision", 4, ""},
      {"beyond the current revision", 9, ""},
      {"far beyond, compared unsigned", 0xFFFFFFFFu, ""},
      {"one below", 3, bytes({0, 0, 0, 1, 0, 0, 0, 4, 0x00, 0xF1, 0x00, 0x07})},
      {"two below", 2,
       bytes({0, 0, 0, 1, 0, 0, 0, 4, 0x00, 0xF0, 0, 0, 0, 1, 'h', 0x00, 0xF1, 0x00, 0x07})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex(store.updates_since(id, c.since)), hex(c.expected));
  }
}

TEST(UpdatesSinceTest, NeverCarriesTheRevisionOrThePublicKey) {
  AccountStore store("account.db");
  const auto id = store.create_account("KEYKEY");
  store.set_online(id);
  // Since 0 is the widest request possible, so a key that could ever be carried would show up
  // here.
  const auto body = store.updates_since(id, 0);
  EXPECT_EQ(body.find("KEYKEY"), std::string::npos);
  // After the 8-byte head come key 2 and key 163, nothing with key 0 or 1.
  ASSERT_GE(body.size(), 10u);
  EXPECT_EQ(hex(body.substr(8, 2)), "00 02");
  EXPECT_EQ(body, bytes({0, 0, 0, 1, 0, 0, 0, 2, 0x00, 0x02, 0x01, 0x00, 0xA3, 0, 0, 0, 3}) + "???");
}

TEST(UpdatesSinceTest, UserDataExampleForUserNine) {
  AccountStore store("account.db");
  std::uint32_t id = 0;
  for (int i = 0; i < 9; ++i) id = store.create_account("k");
  ASSERT_EQ(id, 9u);
  store.set_name(id, "Alice");  // 163 at revision 2
  store.set_address(id, "x");   // 240 at revision 3
  store.set_online(id);         // 2 at revision 4
  ASSERT_EQ(store.revision(id), 4);
  // The flag has the lowest key but the latest change, so it is the one entry sent: revisions
  // select the entries, keys merely order them.
  EXPECT_EQ(hex(store.updates_since(id, 3)), "00 00 00 09 00 00 00 04 00 02 01");
}

TEST(UpdatesSinceTest, APropertyChangedAgainMovesToTheNewRevision) {
  AccountStore store("account.db");
  const auto id = store.create_account("k");
  store.set_online(id);   // 2
  store.set_offline(id);  // 3
  store.set_name(id, "n");
  // The flag appears once, with its last value 0. A property keeps a single value and revision, so
  // the 1 it held at revision 2 cannot be asked for any more.
  EXPECT_EQ(hex(store.updates_since(id, 2)), "00 00 00 01 00 00 00 04 00 02 00 00 A3 00 00 00 01 6E");
}

// ---------------------------------------------------------------- apply_update

TEST(ApplyUpdateTest, JoinBodies) {
  // A Join body is a run of items in the form updates_since uses, key then value, but without the
  // id and revision in front.
  struct Case {
    const char* name;
    std::string body;
    std::int32_t revision;  // after a fresh account (revision 1)
    std::string since_one;  // updates_since(id, 1) after the update
  };
  // The heads a fresh account answers with after one and after two applied changes.
  const std::string head2 = bytes({0, 0, 0, 1, 0, 0, 0, 2});
  const std::string head3 = bytes({0, 0, 0, 1, 0, 0, 0, 3});
  // An unknown key has no known length, so reading goes on right after its two bytes. For 00 02 01
  // that leaves a single 01, too short for a key, and reading ends with nothing changed. An
  // ignored text differs: its length is known, so the item behind it is still found.
  const Case cases[] = {
      {"name abc", bytes({0x00, 0xA3, 0, 0, 0, 3, 0x61, 0x62, 0x63}), 2,
       head2 + bytes({0x00, 0xA3, 0, 0, 0, 3, 0x61, 0x62, 0x63})},
      {"unknown key 7 skips only its two bytes", bytes({0x00, 0x07, 0x00, 0xA3, 0, 0, 0, 1, 0x78}), 2,
       head2 + bytes({0x00, 0xA3, 0, 0, 0, 1, 0x78})},
      {"name and free text", bytes({0x00, 0xA3, 0, 0, 0, 1, 'n', 0x00, 0xA5, 0, 0, 0, 2, 'h', 'i'}), 3,
       head3 + bytes({0x00, 0xA3, 0, 0, 0, 1, 'n', 0x00, 0xA5, 0, 0, 0, 2, 'h', 'i'})},
      {"trip secret", bytes({0x00, 0xA4, 0, 0, 0, 6}) + "secret", 2,
       head2 + bytes({0x00, 0xA4, 0, 0, 0, 20}) + "XhQJmA6@@Bi+yv=P@pE1"},
      {"unchanged name raises nothing", bytes({0x00, 0xA3, 0, 0, 0, 3}) + "???", 1, ""},
      {"empty name ignored, next item applied",
       bytes({0x00, 0xA3, 0, 0, 0, 0, 0x00, 0xA5, 0, 0, 0, 1, 'f'}), 2,
       head2 + bytes({0x00, 0xA5, 0, 0, 0, 1, 'f'})},
      {"33-byte name ignored", bytes({0x00, 0xA3, 0, 0, 0, 33}) + std::string(33, 'n'), 1, ""},
      {"65-byte free text ignored", bytes({0x00, 0xA5, 0, 0, 0, 65}) + std::string(65, 'f'), 1, ""},
      {"online key is not taken from a Join", bytes({0x00, 0x02, 0x01}), 1, ""},
      {"empty body", "", 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountStore store("account.db");
    const auto id = store.create_account("k");
    store.apply_update(id, c.body);
    EXPECT_EQ(store.revision(id), c.revision);
    // Asking since 1 leaves out the initial name, so the body shows just what the update changed.
    EXPECT_EQ(hex(store.updates_since(id, 1)), hex(c.since_one));
  }
}

TEST(ApplyUpdateTest, TruncatedBodiesStopWithoutApplyingTheCutItem) {
  struct Case {
    const char* name;
    std::string body;
    std::int32_t revision;
  };
  // Raises a fresh account to revision 2, which makes it visible whether items before a cut were
  // applied.
  const std::string good_name = bytes({0x00, 0xA3, 0, 0, 0, 1, 'n'});
  // Items are applied as they are read, so those before the cut stay: there is no rollback. The
  // huge count must be compared with the bytes left; added to the position 6 in 32 bits,
  // 0xFFFFFFFF would wrap to 5 and look as if it fitted.
  const Case cases[] = {
      {"one byte of a key", bytes({0x00}), 1},
      {"inside the second key", good_name + bytes({0x00}), 2},
      {"key without a count", bytes({0x00, 0xA3}), 1},
      {"inside the count", bytes({0x00, 0xA3, 0x00, 0x00, 0x00}), 1},
      {"inside the string bytes", bytes({0x00, 0xA5, 0, 0, 0, 5, 'a', 'b'}), 1},
      {"huge count", bytes({0x00, 0xA3, 0xFF, 0xFF, 0xFF, 0xFF, 'a'}), 1},
      {"good item then a cut one", good_name + bytes({0x00, 0xA5, 0, 0, 0, 9, 'x'}), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountStore store("account.db");
    const auto id = store.create_account("k");
    // A copy without spare capacity beyond its end, so a read past it is
    // caught by the address sanitizer.
    const std::string body(c.body.begin(), c.body.end());
    store.apply_update(id, body);
    EXPECT_EQ(store.revision(id), c.revision);
  }
}

// ---------------------------------------------------------------- id 0

TEST(InvalidIdTest, EverySetterRefusesIdZeroWithOneLine) {
  // Lambdas without captures convert to plain function pointers, so calls with different
  // parameters fit in one table.
  struct Case {
    const char* name;
    void (*call)(AccountStore&);
  };
  const Case cases[] = {
      {"set_online", [](AccountStore& s) { s.set_online(0); }},
      {"set_offline", [](AccountStore& s) { s.set_offline(0); }},
      {"set_udp_port", [](AccountStore& s) { s.set_udp_port(0, 40000); }},
      {"set_address", [](AccountStore& s) { s.set_address(0, "10.0.0.5"); }},
      {"set_name", [](AccountStore& s) { s.set_name(0, "name"); }},
      {"set_trip", [](AccountStore& s) { s.set_trip(0, "secret"); }},
      {"set_free_text", [](AccountStore& s) { s.set_free_text(0, "text"); }},
      {"apply_update", [](AccountStore& s) { s.apply_update(0, bytes({0x00, 0xA3, 0, 0, 0, 1, 'n'})); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountStore store("account.db");
    // Made after the store and just before the call, so the lines counted below come from the
    // call.
    test_support::LogCapture log;
    c.call(store);
    EXPECT_EQ(log.count("ERROR: Invalid session id"), 1);
    EXPECT_EQ(log.messages().size(), 1u);
    // A setter makes an account for an unknown id other than 0, so the refusal must come before
    // that, or an account with id 0 would be left behind.
    EXPECT_TRUE(store.user_ids().empty());
    EXPECT_EQ(store.revision(0), 0);
  }
}

TEST(InvalidIdTest, AJoinBodyForIdZeroWritesOneLineWhateverItHolds) {
  std::string body;
  // Neighbouring names differ, as the letter runs from a to z and starts over, so each of the 100
  // items would be a change. The error belongs to the body as a whole and not to its items.
  for (int i = 0; i < 100; ++i) body += bytes({0x00, 0xA3, 0, 0, 0, 1, static_cast<char>('a' + i % 26)});
  AccountStore store("account.db");
  test_support::LogCapture log;
  store.apply_update(0, body);
  EXPECT_EQ(log.count("ERROR: Invalid session id"), 1);
  EXPECT_TRUE(store.user_ids().empty());
}

TEST(InvalidIdTest, IgnoredValuesForIdZeroWriteNothing) {
  AccountStore store("account.db");
  test_support::LogCapture log;
  // The length rules come before the check of the id. A value that would be ignored anyway is no
  // error, and neither is a body with an unknown key and an empty name, since nothing in it would
  // be stored.
  store.set_name(0, "");
  store.set_trip(0, std::string(65, 's'));
  store.apply_update(0, bytes({0x00, 0x07, 0x00, 0xA3, 0, 0, 0, 0}));
  EXPECT_TRUE(log.messages().empty());
}

TEST(InvalidIdTest, ValidIdsWriteNoLines) {
  AccountStore store("account.db");
  test_support::LogCapture log;
  const auto id = store.create_account("k");
  store.set_online(id);
  store.apply_update(id, bytes({0x00, 0xA3, 0, 0, 0, 1, 'n'}));
  // Reading an account that does not exist is normal, and gives an empty result without a log
  // line.
  store.revision(42);
  store.updates_since(42, 0);
  EXPECT_TRUE(log.messages().empty());
}

// ---------------------------------------------------------------- purge

TEST(PurgeTest, RemovesAnOfflineAccountAfterTheDelay) {
  AccountStore store("account.db", short_purge_delay);
  // This account is never scheduled, so its survival shows that a purge takes just the id it was
  // made for.
  const auto keep = store.create_account("a");
  const auto gone = store.create_account("b");
  store.set_online(gone);
  store.set_offline(gone);
  store.schedule_purge(gone);
  ASSERT_TRUE(eventually([&] { return !listed(store, gone); }));
  // Once purged, an account reads exactly like one that never existed.
  EXPECT_EQ(store.revision(gone), 0);
  EXPECT_EQ(store.public_key(gone), "");
  EXPECT_EQ(store.updates_since(gone, 0), "");
  EXPECT_EQ(store.user_ids(), (std::vector<std::uint32_t>{keep}));
}

TEST(PurgeTest, AnAccountWithoutAnOnlineFlagIsPurged) {
  AccountStore store("account.db", short_purge_delay);
  const auto id = store.create_account("a");
  // No flag was ever stored here. The purge spares accounts that are online, so a missing flag has
  // to count as offline.
  store.schedule_purge(id);
  EXPECT_TRUE(eventually([&] { return store.user_ids().empty(); }));
}

TEST(PurgeTest, AnAccountOnlineAgainStays) {
  // The purge due first is for the account that went online again; the
  // second one, due later, shows that the first has been handled.
  AccountStore store("account.db", short_purge_delay);
  const auto back = store.create_account("a");
  const auto witness = store.create_account("b");
  store.set_offline(back);
  store.schedule_purge(back);
  store.set_online(back);
  store.schedule_purge(witness);
  ASSERT_TRUE(eventually([&] { return !listed(store, witness); }));
  EXPECT_TRUE(listed(store, back));
  // Creation, offline and online make 3; a purge that finds the account online leaves its revision
  // alone.
  EXPECT_EQ(store.revision(back), 3);
}

TEST(PurgeTest, ManyPendingPurgesAllComplete) {
  AccountStore store("account.db", short_purge_delay);
  std::vector<std::uint32_t> ids;
  // The twenty purges fall due close together, so the worker must go on to the next one after each
  // removal.
  for (int i = 0; i < 20; ++i) {
    ids.push_back(store.create_account("k"));
    store.schedule_purge(ids.back());
  }
  ASSERT_TRUE(eventually([&] { return store.user_ids().empty(); }));
}

TEST(PurgeTest, ASetterAfterThePurgeMakesAFreshPartialAccount) {
  AccountStore store("account.db", short_purge_delay);
  const auto id = store.create_account("key");
  store.set_offline(id);
  store.schedule_purge(id);
  ASSERT_TRUE(eventually([&] { return store.user_ids().empty(); }));
  store.set_udp_port(id, 9);
  EXPECT_EQ(store.user_ids(), (std::vector<std::uint32_t>{id}));
  EXPECT_EQ(store.revision(id), 1);
  EXPECT_EQ(store.public_key(id), "");
  EXPECT_EQ(hex(store.updates_since(id, 0)), "00 00 00 01 00 00 00 01 00 F1 00 09");
}

TEST(PurgeTest, OneThreadServesEveryPurgeAndDestructionReturnsAtOnce) {
  // Taken outside the inner block so that the time includes the destructor, which runs at its
  // closing brace. The worker is then waiting for a purge 30 minutes away and must be woken to
  // end, not waited for.
  const auto start = std::chrono::steady_clock::now();
  {
    AccountStore store("account.db");  // the default delay of 30 minutes
    std::size_t threads_with_one_purge = 0;
    for (int i = 0; i < 1000; ++i) {
      const auto id = store.create_account("k");
      store.set_offline(id);
      store.schedule_purge(id);
      // Counted once the worker runs (a sanitizer may add its own thread then).
      if (i == 0) threads_with_one_purge = thread_count();
    }
    EXPECT_EQ(thread_count(), threads_with_one_purge);
    EXPECT_EQ(store.user_ids().size(), 1000u);
    store.set_name(1, "still works");
    // set_offline stored a flag where there was none, which made revision 2, and the name makes 3.
    EXPECT_EQ(store.revision(1), 3);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(PurgeTest, DestructionWhileAPurgeIsDueIsSafe) {
  // Some of these stores die just before, during or after their purges.
  for (int round = 0; round < 50; ++round) {
    // Delays of 0, 1 and 2 ms meet sleeps that grow from 0 to 49 * 40 = 1960 microseconds, so
    // destruction falls at different points of the worker's run. There is nothing to compare: the
    // test passes by ending without a crash or a hang.
    AccountStore store("account.db", std::chrono::milliseconds(round % 3));
    for (int i = 0; i < 5; ++i) {
      const auto id = store.create_account("k");
      store.schedule_purge(id);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(round * 40));
  }
}

TEST(PurgeTest, ReadersNeverSeeAHalfRemovedAccount) {
  // With no delay the worker starts removing while the loop below is still scheduling, so the
  // reads overlap with removals.
  AccountStore store("account.db", 0ms);
  std::vector<std::uint32_t> ids;
  for (int i = 0; i < 200; ++i) {
    const auto id = store.create_account("k");
    store.set_address(id, "10.0.0.5");
    ids.push_back(id);
  }
  for (auto id : ids) store.schedule_purge(id);
  // Every snapshot is either the whole account or nothing.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!store.user_ids().empty() && std::chrono::steady_clock::now() < deadline) {
    for (auto id : ids) {
      const auto body = store.updates_since(id, 0);
      // An empty body is the "nothing" case: the account was removed before this read.
      if (body.empty()) continue;
      // Address and name are separate properties, so a removal seen halfway could show one without
      // the other.
      EXPECT_NE(body.find("10.0.0.5"), std::string::npos);
      EXPECT_NE(body.find("???"), std::string::npos);
    }
  }
  // The loop also ends at its deadline; this check tells that apart from a finished purge.
  EXPECT_TRUE(store.user_ids().empty());
}

// ---------------------------------------------------------------- bound

// A store of `bound` accounts: the accounts made in order, with those whose
// index is in `offline` set offline in the order listed, then one more made.
struct BoundCase {
  const char* name;
  std::size_t bound;
  // The order carries meaning: {2, 0} means the third account went offline first and is therefore
  // the first to give way.
  std::vector<std::size_t> made_offline;  // indexes, in the order they go offline
  std::vector<std::size_t> expected_kept;  // indexes of the accounts still kept
};

TEST(AccountBoundTest, TheAccountOfflineLongestGivesWayAndNoOnlineOneEver) {
  // Three accounts exist before the last one is made. With bound 4 it fits, so nothing goes. With
  // bound 3 and {2, 0} index 2 goes, though index 0 is older. With none offline all three stay,
  // and the store holds 4.
  const BoundCase cases[] = {
      {"below the bound nothing goes", 4, {0, 1}, {0, 1, 2}},
      {"the one offline longest, not the oldest", 3, {2, 0}, {0, 1}},
      {"only offline ones give way", 3, {1}, {0, 2}},
      {"every account online: the store grows past the bound", 3, {}, {0, 1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No purge is scheduled here, so an account that disappears was removed for the bound.
    AccountStore store("account.db", game::default_purge_delay, c.bound);
    std::vector<std::uint32_t> ids;
    for (std::size_t i = 0; i < 3; ++i) {
      ids.push_back(store.create_account("k"));
      // All three go online first, so only those listed in made_offline can give way.
      store.set_online(ids.back());
    }
    for (const std::size_t i : c.made_offline) store.set_offline(ids[i]);
    const std::uint32_t newest = store.create_account("k");
    std::vector<std::uint32_t> expected;
    for (const std::size_t i : c.expected_kept) expected.push_back(ids[i]);
    expected.push_back(newest);
    EXPECT_EQ(store.user_ids(), expected);
  }
}

TEST(AccountBoundTest, AnAccountOnlineAgainLeavesTheOfflineOrder) {
  AccountStore store("account.db", game::default_purge_delay, 2);
  const auto back = store.create_account("k");
  const auto other = store.create_account("k");
  store.set_offline(back);
  store.set_offline(other);
  // Takes this account out of the front of the offline order, which leaves the other one as the
  // only candidate.
  store.set_online(back);
  // Setting the stored flag again keeps the place an offline account has.
  store.set_offline(other);
  // The store is full at 2, so making the third account removes the other one, although it went
  // offline later than the first.
  const auto third = store.create_account("k");
  EXPECT_EQ(store.user_ids(), (std::vector<std::uint32_t>{back, third}));
}

TEST(AccountBoundTest, ReconnectingUsersNeverTakeTheStorePastItsBound) {
  // Each user registers, goes online and leaves, as a client that reconnects
  // at once does; the bound holds whatever their number.
  constexpr std::size_t bound = 50;
  AccountStore store("account.db", game::default_purge_delay, bound);
  for (int i = 0; i < 1000; ++i) {
    const auto id = store.create_account("k");
    store.set_online(id);
    store.set_offline(id);
    // The default delay keeps these purges from falling due during the test, so the bound alone
    // has to remove accounts.
    store.schedule_purge(id);
    ASSERT_LE(store.user_ids().size(), bound);
    // Without dropping, the pending purges would reach 1000. Twice the bound leaves room for some
    // entries of removed accounts to stay until they are cleared out.
    ASSERT_LE(store.pending_purges(), 2 * bound) << "the purges of accounts gone are dropped";
  }
  // The ids are listed in ascending order, so the last one shows that the newest account was kept
  // and that no id was skipped.
  EXPECT_EQ(store.user_ids().back(), 1000u);
}

// ---------------------------------------------------------------- announcement

TEST(AnnouncementTest, AnAccountIsUnannouncedUntilItsIdGoesOut) {
  struct Case {
    const char* name;
    // What happens to the account after create_account.
    void (*after_creation)(AccountStore&, std::uint32_t);
    bool announced;
  };
  // Being online or having changed properties does not announce an account; one of the two
  // announce calls must do it.
  const Case cases[] = {
      {"freshly made", [](AccountStore&, std::uint32_t) {}, false},
      {"online, changed", [](AccountStore& s, std::uint32_t id) {
         s.set_online(id);
         s.set_name(id, "n");
       },
       false},
      {"announced", [](AccountStore& s, std::uint32_t id) { s.announce(id); }, true},
      {"announced with every other", [](AccountStore& s, std::uint32_t) { s.announce_all(); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountStore store("account.db");
    const auto id = store.create_account("k");
    c.after_creation(store, id);
    // Has to come before the discard, which removes an unannounced account and would make this
    // read false in either case.
    EXPECT_EQ(store.announced(id), c.announced);
    // The result says whether the account was removed; once announced, an account is refused and
    // stays.
    EXPECT_EQ(store.discard_if_unannounced(id), !c.announced);
    EXPECT_EQ(store.user_ids().size(), c.announced ? 1u : 0u) << "discarded at once, or kept";
    EXPECT_FALSE(store.announced(id + 1)) << "no account, nothing announced";
  }
}

TEST(AnnouncementTest, TheRevisionsHeldForAnAccountAreOwedUntilItIsAnnounced) {
  AccountStore store("account.db");
  const auto quiet = store.create_account("k");
  const auto changed = store.create_account("k");
  const auto later = store.create_account("k");
  // While the account is unannounced the call notes that a Revision is owed and returns true, so
  // the caller sends nothing yet. The announcement later hands that debt back, once.
  EXPECT_TRUE(store.hold_revision_if_unannounced(changed));
  EXPECT_TRUE(store.hold_revision_if_unannounced(later));
  EXPECT_FALSE(store.announce(quiet)) << "nothing was held for it";
  EXPECT_TRUE(store.announce(changed));
  EXPECT_FALSE(store.announce(changed)) << "owed once";
  EXPECT_FALSE(store.hold_revision_if_unannounced(changed)) << "announced: the Revision goes now";
  // Returns just the ids with something owed, not the ids it announces, and clears them: the next
  // call finds nothing.
  EXPECT_EQ(store.announce_all(), (std::vector<std::uint32_t>{later}));
  EXPECT_TRUE(store.announce_all().empty());
}

TEST(AnnouncementTest, ADiscardedAccountLeavesNoTraceInTheBound) {
  // An account discarded while its purge is pending, and one discarded while
  // offline, give way to nothing later: the bound counts what is kept.
  AccountStore store("account.db", short_purge_delay, 2);
  const auto kept = store.create_account("k");
  store.announce(kept);
  // Makes this account the one offline longest, and so the first to be dropped if the store
  // wrongly counted as full.
  store.set_offline(kept);
  const auto discarded = store.create_account("k");
  store.set_offline(discarded);
  store.schedule_purge(discarded);
  EXPECT_TRUE(store.discard_if_unannounced(discarded));
  // With the discarded account gone the store holds one, and this makes two, which is within the
  // bound. Were the discarded one still counted, the kept account would be dropped here.
  const auto next = store.create_account("k");
  EXPECT_EQ(store.user_ids(), (std::vector<std::uint32_t>{kept, next}));
  // The announced one is still purged after its delay.
  store.schedule_purge(kept);
  EXPECT_TRUE(eventually([&] { return store.user_ids() == std::vector<std::uint32_t>{next}; }));
}

}  // namespace
