// Moves, joins, profile changes and logouts, as the other players see them.

#include <algorithm>

#include "client/udp.hpp"
#include "tests/e2e/server_fixture.hpp"

namespace e2e {
namespace {

using RelayTest = ServerFixture;

// Keeps the order of arrival. A malformed Revision fails the test but is left out of the result,
// so the list can be shorter than the number of frames. EXPECT is used because ASSERT cannot stand
// in a function that returns a value.
std::vector<ombrelin::client::RevisionMessage> revisions(const Commands& commands) {
  std::vector<ombrelin::client::RevisionMessage> out;
  for (const auto& command : with_header(commands, game::header::Revision)) {
    const auto revision = ombrelin::client::parse_revision(command.body());
    EXPECT_TRUE(revision) << "malformed Revision";
    if (revision) out.push_back(*revision);
  }
  return out;
}

TEST_F(RelayTest, MoveReachesEveryoneButTheSender) {
  auto mover = player();
  auto second = player();
  auto third = player();
  // Connected but never logged in, so its session has no user id that could be compared with the
  // mover's.
  auto anonymous = connect();
  ASSERT_TRUE(mover->send_move({0x0001, 0x0002, 0x0003, 0x04, 0x05}));
  // The mover's own round trip proves the Move was handled before the others look.
  EXPECT_TRUE(with_header(settle(*mover), game::header::MoveRelay).empty());

  // The mover's id, 1, in four bytes, then three numbers of two bytes and two of one byte, all
  // with the high byte first.
  const std::string expected = bytes({0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0x04, 0x05});
  for (ombrelin::client::Client* other : {second.get(), third.get()}) {
    const Commands relays = with_header(settle(*other), game::header::MoveRelay);
    ASSERT_EQ(relays.size(), 1u);
    EXPECT_EQ(relays[0].body(), expected);
  }
  // This client has no user of its own to ask about, so its round trip asks for the mover's data
  // instead.
  const Commands relays = with_header(settle(*anonymous, mover->user_id()), game::header::MoveRelay);
  ASSERT_EQ(relays.size(), 1u) << "a session without a user is not the mover";
  EXPECT_EQ(relays[0].body(), expected);
}

TEST_F(RelayTest, EncryptedDatagramIsTakenFromTheAnnouncedPortAndKeepsTheStreamInStep) {
  ombrelin::client::UdpSocket udp;
  auto mover = player(udp.port());
  auto watcher = player();
  // Encrypting the datagram already moves the client's outgoing stream on, so it has to reach the
  // server before any later encrypted frame does.
  const std::string datagram =
      mover->datagram(game::header::Move, ombrelin::client::move_body({7, 8, 9, 10, 11}), true);
  ASSERT_TRUE(udp.send_to(datagram, "127.0.0.1", port_));
  // UDP and TCP keep no order between them. Waiting for the relay makes sure the datagram was
  // decrypted before the mover's next TCP frame is sent; the other way round, the streams would
  // fall out of step.
  const auto relay = watcher->wait_for(game::header::MoveRelay, wait_limit);
  ASSERT_TRUE(relay);
  const auto move = ombrelin::client::parse_move_relay(relay->body());
  ASSERT_TRUE(move);
  EXPECT_EQ(move->id, mover->user_id());
  EXPECT_EQ(move->record.third, 9);
  EXPECT_EQ(move->record.fifth, 11);
  // The datagram advanced the inbound stream that TCP frames share.
  settle(*mover);
}

class JoinTest : public ServerFixture {
protected:
  // Lets users who left disappear from the store while the test is polling.
  std::chrono::milliseconds purge_delay() const override { return 50ms; }
};

TEST_F(JoinTest, JoinerLearnsEveryRevisionInOrderAndOthersLearnTheJoinersOnce) {
  std::vector<std::unique_ptr<ombrelin::client::Client>> players;
  for (int i = 0; i < 5; ++i) players.push_back(player());
  // Users 3 and 4 leave and are purged, so the store holds 1, 2 and 5.
  players[2]->close();
  players[3]->close();
  const auto deadline = std::chrono::steady_clock::now() + wait_limit;
  // Ends as soon as the store holds just these three; if it never does, the ASSERT after the loop
  // reports it.
  while (accounts_->user_ids() != std::vector<std::uint32_t>{1, 2, 5} && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(accounts_->user_ids(), (std::vector<std::uint32_t>{1, 2, 5}));
  // Clears what the departures may have sent, so that the counts below cover the Join alone.
  for (int i : {0, 1, 4}) settle(*players[i]);

  ombrelin::client::Client& joiner = *players[4];
  // One item: key 0x00A3 in two bytes, length 3 in four bytes, then "abc".
  ASSERT_TRUE(joiner.send(game::header::Join, bytes({0x00, 0xA3, 0x00, 0x00, 0x00, 0x03, 0x61, 0x62, 0x63})));
  const auto told = revisions(settle(joiner));
  ASSERT_EQ(told.size(), 3u);
  // The ids have a gap where users 3 and 4 were, so this also shows that the joiner is told of
  // existing accounts only, itself included. The ASSERT on the size keeps the index below within
  // this array.
  const std::uint32_t expected_ids[] = {1, 2, 5};
  for (std::size_t i = 0; i < told.size(); ++i) {
    EXPECT_EQ(told[i].id, expected_ids[i]);
    EXPECT_EQ(told[i].revision, static_cast<std::uint32_t>(accounts_->revision(expected_ids[i])));
  }
  EXPECT_EQ(told[2].revision, 5u) << "registration's 4 and the name";

  for (int i : {0, 1}) {
    const auto seen = revisions(settle(*players[i]));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].id, 5u);
    EXPECT_EQ(seen[0].revision, 5u);
  }
  // Asking for what changed since revision 4 leaves out the four properties set at registration,
  // so only the name, set at revision 5, comes back.
  const auto data = user_data(joiner, 5, 4);
  ASSERT_TRUE(data);
  ASSERT_EQ(data->properties.size(), 1u);
  EXPECT_EQ(data->text(game::property::name), std::optional<std::string>("abc"));
}

struct BodyCase {
  const char* name;
  std::int32_t header;
  std::string body;
  std::uint16_t key;           // property expected to change, 0 for none
  std::string expected_text;   // its new value
};

// The two commands write keys differently: a Join item has a key of two bytes, a SetField one of
// four, and both follow it with a length of four bytes. In the Join with an unknown key, only 00
// 07 is skipped and reading goes on at 00 A3. For the trip secret, the value read back is the code
// computed from "hi", not the secret.
TEST_F(RelayTest, JoinAndSetFieldBodiesChangeExactlyTheNamedProperty) {
  const BodyCase cases[] = {
      {"Join with one name item", game::header::Join, bytes({0x00, 0xA3, 0x00, 0x00, 0x00, 0x03, 0x61, 0x62, 0x63}),
       game::property::name, "abc"},
      {"Join skips an unknown key by its two bytes", game::header::Join,
       bytes({0x00, 0x07, 0x00, 0xA3, 0x00, 0x00, 0x00, 0x01, 0x78}), game::property::name, "x"},
      {"SetField name", game::header::SetField,
       bytes({0x00, 0x00, 0x00, 0xA3, 0x00, 0x00, 0x00, 0x05, 0x41, 0x6C, 0x69, 0x63, 0x65}), game::property::name,
       "Alice"},
      {"SetField free text", game::header::SetField,
       bytes({0x00, 0x00, 0x00, 0xA5, 0x00, 0x00, 0x00, 0x02, 0x68, 0x69}), game::property::free_text, "hi"},
      {"SetField trip secret", game::header::SetField,
       bytes({0x00, 0x00, 0x00, 0xA4, 0x00, 0x00, 0x00, 0x02, 0x68, 0x69}), game::property::trip_code,
       game::trip_code("hi")},
      {"SetField other key", game::header::SetField,
       bytes({0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x02, 0x68, 0x69}), 0, ""},
      {"SetField name too long", game::header::SetField,
       ombrelin::client::set_field_body(game::property::name, std::string(33, 'n')), 0, ""},
  };
  auto observer = player();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new user for each case, so that no value stored by an earlier case can make a change look
    // like none. The observer stays the same throughout.
    auto changer = player();
    join(*changer);
    // Takes the Revision of the join away before the command under test is sent.
    settle(*observer);
    const auto before = static_cast<std::uint32_t>(accounts_->revision(changer->user_id()));
    ASSERT_TRUE(changer->send(c.header, c.body));
    // The changer's round trip comes first, so the command is done and its broadcast sent before
    // the observer is asked what it saw.
    settle(*changer);
    const auto told = revisions(settle(*observer));
    const auto after = static_cast<std::uint32_t>(accounts_->revision(changer->user_id()));
    // Nothing may change in these cases: a SetField with another key or with a name of 33
    // characters leaves the revision as it was.
    if (c.key == 0) {
      EXPECT_EQ(after, before);
      if (c.header == game::header::SetField) {
        EXPECT_TRUE(told.empty());
      }
      continue;
    }
    EXPECT_EQ(after, before + 1);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].id, changer->user_id());
    EXPECT_EQ(told[0].revision, after);
    // With the revision from before the change, the answer holds only what was changed since, so a
    // second property touched by mistake would show up in the count.
    const auto data = user_data(*observer, changer->user_id(), before);
    ASSERT_TRUE(data);
    ASSERT_EQ(data->properties.size(), 1u);
    EXPECT_EQ(data->text(c.key), std::optional<std::string>(c.expected_text));
  }
}

TEST_F(RelayTest, SetFieldWithTheStoredValueBroadcastsNothing) {
  auto changer = player();
  auto observer = player();
  join(*changer);
  settle(*observer);
  ASSERT_TRUE(changer->send_set_field(game::property::free_text, "same"));
  settle(*changer);
  // The first SetField has to be seen, or the silence after the second would prove nothing.
  EXPECT_EQ(revisions(settle(*observer)).size(), 1u);
  ASSERT_TRUE(changer->send_set_field(game::property::free_text, "same"));
  settle(*changer);
  EXPECT_TRUE(revisions(settle(*observer)).empty());
}

TEST_F(RelayTest, DisconnectTellsEverybodyTheNewRevisionAndTheUserIsOffline) {
  auto stayer = player();
  auto leaver = player();
  // Without a Join the account would be gone at once on leaving, and there would be no offline
  // user to ask about.
  join(*leaver);
  const std::uint32_t id = leaver->user_id();
  // Read while the user is still connected, since the logout itself raises the revision by one.
  const auto before = static_cast<std::uint32_t>(accounts_->revision(id));
  settle(*stayer);
  leaver->close();
  // The leaver can make no round trip once it is closed, so the stayer waits for the message
  // instead of settling.
  const auto told = stayer->wait_for(game::header::Revision, wait_limit);
  ASSERT_TRUE(told);
  const auto revision = ombrelin::client::parse_revision(told->body());
  ASSERT_TRUE(revision);
  EXPECT_EQ(revision->id, id);
  EXPECT_EQ(revision->revision, before + 1);

  const auto data = user_data(*stayer, id, before);
  ASSERT_TRUE(data);
  ASSERT_EQ(data->properties.size(), 1u);
  // Going offline is the only change since then: the answer holds the online property alone, now
  // 0.
  EXPECT_EQ(data->number(game::property::online), std::optional<std::uint32_t>(0));
  EXPECT_TRUE(log_.wait_for("INFO: Logout User: " + std::to_string(id), 1, wait_limit));
  // The server logs a disconnect like a received command, with a body of four bytes.
  EXPECT_TRUE(log_.wait_for("INFO: Receive: 0x00000001 4byte", 1, wait_limit));
}

TEST_F(RelayTest, UserDataRequestAtTheCurrentRevisionIsNotAnswered) {
  auto c = player();
  const auto current = static_cast<std::uint32_t>(accounts_->revision(c->user_id()));
  ASSERT_TRUE(c->send_user_data_request(c->user_id(), current));
  // The round trip is a user data request too, but its answer is not among the commands that
  // settle returns, so an answer to the first request would show here. The two log lines prove
  // that the first one did arrive.
  EXPECT_TRUE(with_header(settle(*c), game::header::UserData).empty());
  EXPECT_EQ(log_.count(receive_line(game::header::UserDataRequest, 8)), 2) << "the request and the round trip";
}

}  // namespace
}  // namespace e2e
