// What clients that register and leave again and again leave behind: the
// accounts kept and the news the players get of them.

#include <algorithm>
#include <chrono>

#include "tests/e2e/server_fixture.hpp"

namespace e2e {
namespace {

std::uint32_t accepted_id(const Commands& commands) {
  const Commands accepted = with_header(commands, game::header::LoginAccepted);
  if (accepted.empty()) return 0;
  const auto message = ombrelin::client::parse_login_accepted(accepted.back().body());
  return message ? message->id : 0;
}

using ReconnectTest = ServerFixture;

TEST_F(ReconnectTest, ClientsThatRegisterAndLeaveNeverJoinedLeaveNoAccountAndNoNews) {
  struct Case {
    const char* name;
    // What the client does after its first registration, before it leaves.
    void (*before_leaving)(ombrelin::client::Client&);
  };
  const Case cases[] = {
      {"leaves at once", [](ombrelin::client::Client&) {}},
      {"sets a name and a free text",
       [](ombrelin::client::Client& c) {
         EXPECT_TRUE(c.send_set_field(game::property::name, "minted"));
         EXPECT_TRUE(c.send_set_field(game::property::free_text, "again"));
       }},
      {"registers again on the same connection", [](ombrelin::client::Client& c) { EXPECT_TRUE(c.send_register()); }},
      {"asks about itself", [](ombrelin::client::Client& c) { EXPECT_TRUE(c.send_user_data_request(c.user_id(), 0)); }},
  };
  pin_session_clock();
  auto watcher = player();
  join(*watcher);
  const std::uint32_t watcher_id = watcher->user_id();
  constexpr int rounds = 5;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < rounds; ++round) {
      // Each round's connection is a new one, with a new allowance.
      auto client = player();
      c.before_leaving(*client);
      const std::uint32_t last = std::max(client->user_id(), accepted_id(settle(*client, watcher_id)));
      client->close();
      ASSERT_TRUE(log_.wait_for(base::format_message("INFO: Logout User: %d", last), 1, wait_limit));
    }
    EXPECT_EQ(accounts_->user_ids(), std::vector<std::uint32_t>{watcher_id});
    EXPECT_TRUE(with_header(settle(*watcher), game::header::Revision).empty());
  }
  // A newcomer's Join answer holds the watcher and itself.
  auto newcomer = player();
  ASSERT_TRUE(newcomer->send_join({}));
  EXPECT_EQ(with_header(settle(*newcomer), game::header::Revision).size(), 2u);
}

TEST_F(ReconnectTest, AUserWhoseIdWentOutIsToldOfWithItsLatestRevisionAndKept) {
  struct Case {
    const char* name;
    void (*announce)(ombrelin::client::Client& leaver, ombrelin::client::Client& other);
    // Whether the first Revision the watcher gets comes before the leaver's
    // relay (the relay gives the id away; the Revision owed goes first).
    bool relay_follows;
  };
  const Case cases[] = {
      {"it joins", [](ombrelin::client::Client& l, ombrelin::client::Client&) { EXPECT_TRUE(l.send_join({})); }, false},
      {"it moves", [](ombrelin::client::Client& l, ombrelin::client::Client&) {
         EXPECT_TRUE(l.send_move({1, 2, 3, 4, 5}));
       },
       true},
      {"it chats", [](ombrelin::client::Client& l, ombrelin::client::Client&) {
         EXPECT_TRUE(l.send_message("{\"text\":\"hi\"}"));
       },
       true},
      {"another asks about it", [](ombrelin::client::Client& l, ombrelin::client::Client& o) {
         EXPECT_TRUE(o.send_user_data_request(l.user_id(), 0));
       },
       false},
  };
  auto watcher = player();
  join(*watcher);
  // Kept to the end: a Join lists them, and their logouts would be news.
  std::vector<std::unique_ptr<ombrelin::client::Client>> others;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto leaver = player();
    others.push_back(player());
    ombrelin::client::Client& other = *others.back();
    const std::uint32_t id = leaver->user_id();
    ASSERT_TRUE(leaver->send_set_field(game::property::name, "seen"));
    settle(*leaver);
    EXPECT_TRUE(with_header(settle(*watcher), game::header::Revision).empty()) << "held while nobody knows of it";
    c.announce(*leaver, other);
    settle(other);
    settle(*leaver);
    const Commands seen = settle(*watcher);
    const Commands told = with_header(seen, game::header::Revision);
    ASSERT_EQ(told.size(), 1u);
    const auto revision = ombrelin::client::parse_revision(told[0].body());
    ASSERT_TRUE(revision);
    EXPECT_EQ(revision->id, id);
    EXPECT_EQ(revision->revision, static_cast<std::uint32_t>(accounts_->revision(id)));
    if (c.relay_follows) {
      ASSERT_GE(seen.size(), 2u);
      EXPECT_EQ(seen[0].header(), game::header::Revision);
    }

    // Its logout is news, and the account stays for the purge delay.
    leaver->close();
    const auto gone = watcher->wait_for(game::header::Revision, wait_limit);
    ASSERT_TRUE(gone);
    EXPECT_EQ(ombrelin::client::parse_revision(gone->body())->id, id);
    const auto data = user_data(*watcher, id);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->number(game::property::online), std::optional<std::uint32_t>(0));
    EXPECT_EQ(data->text(game::property::name), std::optional<std::string>("seen"));
  }
}

// The Revisions of a user's own account, as its own client sees them: that
// client holds the id since LoginAccepted, so it is told of each change at
// once, joined or not; the others only once the id goes out, and its own
// client is not told twice.
TEST_F(ReconnectTest, AUsersOwnClientIsToldOfEachChangeAtOnceAndTheOthersOnceItsIdGoesOut) {
  struct Change {
    std::uint32_t key;
    const char* value;
  };
  const Change changes[] = {
      {game::property::name, "early"},
      {game::property::trip_code, "secret"},
      {game::property::free_text, "before joining"},
  };
  struct Case {
    const char* name;
    void (*announce)(ombrelin::client::Client& owner, ombrelin::client::Client& other);
  };
  const Case cases[] = {
      {"it moves", [](ombrelin::client::Client& o, ombrelin::client::Client&) {
         EXPECT_TRUE(o.send_move({1, 2, 3, 4, 5}));
       }},
      {"it chats", [](ombrelin::client::Client& o, ombrelin::client::Client&) {
         EXPECT_TRUE(o.send_message("{\"text\":\"hi\"}"));
       }},
      {"another asks about it", [](ombrelin::client::Client& o, ombrelin::client::Client& other) {
         EXPECT_TRUE(other.send_user_data_request(o.user_id(), 0));
       }},
      {"another joins", [](ombrelin::client::Client&, ombrelin::client::Client& other) {
         EXPECT_TRUE(other.send_join({}));
       }},
  };
  auto watcher = player();
  join(*watcher);
  std::vector<std::unique_ptr<ombrelin::client::Client>> kept;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto owner = player();
    auto other = player();
    const std::uint32_t id = owner->user_id();
    for (const auto& change : changes) {
      SCOPED_TRACE(change.value);
      ASSERT_TRUE(owner->send_set_field(change.key, change.value));
      const auto told = owner->wait_for(game::header::Revision, wait_limit);
      ASSERT_TRUE(told) << "the own client waits for the Revision of its change";
      const auto revision = ombrelin::client::parse_revision(told->body());
      ASSERT_TRUE(revision);
      EXPECT_EQ(revision->id, id);
      EXPECT_EQ(revision->revision, static_cast<std::uint32_t>(accounts_->revision(id)));
    }
    EXPECT_TRUE(with_header(settle(*watcher), game::header::Revision).empty()) << "held while nobody knows of it";

    c.announce(*owner, *other);
    settle(*other);
    // The other's Join is news of its own; what counts is the owner's.
    const auto revisions_of_owner = [id](const Commands& commands) {
      std::vector<std::uint32_t> revisions;
      for (const auto& command : with_header(commands, game::header::Revision)) {
        const auto revision = ombrelin::client::parse_revision(command.body());
        if (revision && revision->id == id) revisions.push_back(revision->revision);
      }
      return revisions;
    };
    EXPECT_EQ(revisions_of_owner(settle(*watcher)),
              std::vector<std::uint32_t>{static_cast<std::uint32_t>(accounts_->revision(id))});
    EXPECT_TRUE(revisions_of_owner(settle(*owner)).empty()) << "its own client is not told twice";
    kept.push_back(std::move(owner));
    kept.push_back(std::move(other));
  }
}

class PurgeAfterJoinTest : public ServerFixture {
protected:
  std::chrono::milliseconds purge_delay() const override { return 50ms; }
};

TEST_F(PurgeAfterJoinTest, AJoinedUsersAccountOutlivesItsLogoutByThePurgeDelay) {
  auto stayer = player();
  auto leaver = player();
  join(*leaver);
  const std::uint32_t id = leaver->user_id();
  leaver->close();
  ASSERT_TRUE(log_.wait_for(base::format_message("INFO: Logout User: %d", id), 1, wait_limit));
  const auto deadline = std::chrono::steady_clock::now() + wait_limit;
  while (accounts_->revision(id) != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(accounts_->user_ids(), std::vector<std::uint32_t>{stayer->user_id()});
}

class RoomBehindOneAddressTest : public ServerFixture {
protected:
  std::string extra_settings() const override { return std::string(unlimited_receive) + ", \"capacity\": 120"; }
  // Stopped: however slow the machine, every registration falls in one instant.
  network::MillisecondsClock registration_clock() override { return [] { return std::chrono::milliseconds(0); }; }
};

TEST_F(RoomBehindOneAddressTest, AHundredPlayersRegisterAtOnceAndStay) {
  std::vector<std::unique_ptr<ombrelin::client::Client>> room;
  for (int i = 0; i < 100; ++i) {
    room.push_back(connect());
    ASSERT_TRUE(room.back()->log_in(0, wait_limit)) << "player " << i;
  }
  EXPECT_EQ(accounts_->user_ids().size(), 100u);
  for (const auto& line : log_.messages()) EXPECT_EQ(line.find("ERROR"), std::string::npos) << line;
}

class AddressBudgetTest : public ServerFixture {
protected:
  network::MillisecondsClock registration_clock() override { return [] { return std::chrono::milliseconds(0); }; }

  /// `clients` connect, register and leave one after another, each joining
  /// first when `joins`; from the `refused_from`th on (0: none) the Register
  /// is refused with one line.
  void come_and_go(bool joins, int clients, int refused_from) {
    // At the default capacity an address's burst is its floor.
    ASSERT_EQ(game::RegistrationBudget::burst(config_->capacity()), game::account_burst_per_address);
    const std::string refused = "ERROR: Dropped command 0x00000004 of user 0 from 127.0.0.1: the address made";
    // Stays, so that each newcomer's round trip has a user to ask about; it
    // is listed in the first Join answer and so takes one account for good.
    auto stayer = player();
    const std::uint32_t stayer_id = stayer->user_id();
    for (int i = 1; i <= clients; ++i) {
      auto client = connect();
      ASSERT_TRUE(client->send_login("", 0));
      ASSERT_TRUE(client->wait_for(game::header::LoginUnknown, wait_limit));
      ASSERT_TRUE(client->send_register());
      const std::uint32_t id = accepted_id(settle(*client, stayer_id));
      const bool refusal = refused_from != 0 && i >= refused_from;
      ASSERT_EQ(id == 0, refusal) << "client " << i;
      if (refusal) {
        const auto messages = log_.messages();
        EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                                [&](const std::string& m) { return m.compare(0, refused.size(), refused) == 0; }),
                  1);
      } else if (joins) {
        ASSERT_TRUE(client->send_join({}));
        settle(*client, stayer_id);
      }
    }
  }
};

constexpr int burst = static_cast<int>(game::account_burst_per_address);

TEST_F(AddressBudgetTest, ClientsThatJoinAndLeaveTakeTheAddresssBurstAndThenNothingMore) {
  come_and_go(true, burst, burst);
}

TEST_F(AddressBudgetTest, ClientsThatLogInAndLeaveUnseenTakeNothing) {
  come_and_go(false, burst + burst / 2, 0);
}

// Clients of many addresses of one /24 (loopback addresses 127.0.3.x) that
// join and leave: together they get the network's budget, one address's
// twice over, and the next is refused with one line; another network is served.
TEST_F(AddressBudgetTest, ClientsOfManyAddressesOfOneNetworkTakeTheNetworksBudgetAndThenNothingMore) {
  const std::int64_t network_burst = game::RegistrationBudget::network_burst(config_->capacity());
  ASSERT_EQ(network_burst, game::address_budgets_per_network * game::account_burst_per_address);
  const std::string refused = "ERROR: Dropped command 0x00000004 of user 0 from 127.0.3.";
  const std::string reason = ": the network 127.0.3.0/24 made";
  auto stayer = player();
  const std::uint32_t stayer_id = stayer->user_id();
  // Registers from `source`, joins and leaves; the new user's id, 0 when refused.
  const auto come_and_go_from = [&](const std::string& source) -> std::uint32_t {
    auto client = std::make_unique<ombrelin::client::Client>(client_key());
    client->set_pacing(0);
    client->set_source_address(source);
    client->connect("127.0.0.1", port_);
    EXPECT_TRUE(client->wait_for(game::header::Admitted, wait_limit)) << source;
    EXPECT_TRUE(client->send_login("", 0));
    EXPECT_TRUE(client->wait_for(game::header::LoginUnknown, wait_limit));
    EXPECT_TRUE(client->send_register());
    const std::uint32_t id = accepted_id(settle(*client, stayer_id));
    if (id != 0) {
      EXPECT_TRUE(client->send_join({}));
      settle(*client, stayer_id);
    }
    return id;
  };
  // Fewer accounts each than an address may make: only the network refuses.
  constexpr int addresses = 20;
  for (std::int64_t i = 0; i < network_burst; ++i) {
    ASSERT_NE(come_and_go_from("127.0.3." + std::to_string(1 + i % addresses)), 0u) << "client " << i;
  }
  EXPECT_EQ(come_and_go_from("127.0.3.200"), 0u);
  const auto messages = log_.messages();
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [&](const std::string& m) {
                            return m.compare(0, refused.size(), refused) == 0 && m.find(reason) != std::string::npos;
                          }),
            1);
  EXPECT_NE(come_and_go_from("127.0.4.1"), 0u) << "another network has its own budget";
}

}  // namespace
}  // namespace e2e
