// Commands whose handling fails end only themselves: one error line, nothing
// sent, the sender still connected and every other player still served.

#include <algorithm>

#include "tests/crypto/rsa_numbers.hpp"
#include "tests/e2e/server_fixture.hpp"

namespace e2e {
namespace {

using HostileInputTest = ServerFixture;

// Keeps the order of the log. The match is anchored at position 0, so a line that merely contains
// the prefix further in is not taken, and neither is one shorter than the prefix.
std::vector<std::string> starting_with(const std::vector<std::string>& messages, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& m : messages) {
    if (m.compare(0, prefix.size(), prefix) == 0) out.push_back(m);
  }
  return out;
}

/// The client's session still carries `id` and the server still relays for it.
void expect_still_served(ombrelin::client::Client& sender, ombrelin::client::Client& witness, std::uint32_t id) {
  // A Move's body holds no user id, while the relay's does, so the id that the witness reads is
  // the one the server holds for the sender's session. The sender gets no relay of its own Move,
  // hence the second client. A failed ASSERT leaves this helper only, and the calling test goes
  // on.
  ASSERT_TRUE(sender.send_move({1, 2, 3, 4, 5}));
  const auto relay = witness.wait_for(game::header::MoveRelay, wait_limit);
  ASSERT_TRUE(relay) << "the witness is no longer served";
  const auto move = ombrelin::client::parse_move_relay(relay->body());
  ASSERT_TRUE(move);
  EXPECT_EQ(move->id, id) << "the sender's session changed its user";
}

// A public key of 65536 bits with an exponent nearly as long: sealing under
// it would hold the loop thread for about a minute. Only its numbers are made,
// nothing is generated.
std::string oversized_public_der() {
  return crypto_test::public_der(crypto_test::odd_of_bits(65536), crypto_test::odd_of_bits(65001));
}

// A chat message whose "private" list names user 2 `entries` times.
std::string private_list(std::size_t entries) {
  // The comma goes before every entry but the first: three entries give
  // {"private":[2,2,2],"text":"x"}, and none gives an empty list. With 31999 entries the message
  // is 64022 bytes long.
  std::string json = "{\"private\":[";
  for (std::size_t i = 0; i < entries; ++i) json += i ? ",2" : "2";
  return json + "],\"text\":\"x\"}";
}

TEST_F(HostileInputTest, FailingCommandIsDroppedWithOneErrorLine) {
  const std::string short_key = ombrelin::client::ClientKey(512).public_key_der();
  const std::string oversized_key = oversized_public_der();
  // The body is a std::string so that it can carry zero bytes. The error text is only a fragment,
  // looked for in the reason that follows the common start of the error line.
  const struct {
    const char* name;
    std::int32_t header;
    std::string body;
    const char* error_text;
  } cases[] = {
      {"message that is no JSON", game::header::Message, "{\"text\":", "<unspecified file>"},
      {"message that is no JSON object", game::header::Message, "hello", "<unspecified file>"},
      {"message that is a bare number", game::header::Message, "5", "expected object or array"},
      {"message behind a byte-order mark", game::header::Message, "\xEF\xBB\xBF{}", "expected object or array"},
      {"negative recipient", game::header::Message, "{\"private\":[-1]}", "private recipient"},
      {"recipient that is a word", game::header::Message, "{\"private\":[\"abc\"]}", "private recipient"},
      {"recipient with a fraction", game::header::Message, "{\"private\":[2.5]}", "private recipient"},
      {"recipient beyond 32 bits", game::header::Message, "{\"private\":[4294967296]}", "private recipient"},
      {"recipient that is an object", game::header::Message, "{\"private\":[{\"id\":2}]}", "private recipient"},
      {"good recipient before a bad one", game::header::Message, "{\"private\":[2,\"x\"]}", "private recipient"},
      {"message nested 65534 deep", game::header::Message, std::string(65534, '['), "nesting deeper than 64"},
      {"private list one entry too long", game::header::Message, private_list(65), "private list of 65 entries"},
      {"private list naming one victim 31999 times", game::header::Message, private_list(31999),
       "private list of 31999 entries"},
      {"SetField of 3 bytes", game::header::SetField, bytes({0x00, 0x00, 0xA3}), "SetField body"},
      {"SetField without body", game::header::SetField, "", "SetField body"},
      {"Register key that does not decode", game::header::Register, "not a key", "BER decode error"},
      {"Register key too short to be sound", game::header::Register, short_key, "modulus of 512 bits"},
      {"Register key too long to seal under cheaply", game::header::Register, oversized_key, "modulus of 65536 bits"},
  };
  // The order of the logins matters: the sender becomes user 1 and the witness user 2, the
  // recipient that the private lists name. A message let through by mistake would therefore turn
  // up at the witness.
  auto sender = player();
  auto witness = player();
  const std::uint32_t id = sender->user_id();
  const auto users = accounts_->user_ids();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case in a second of its own, with the Register allowance refilled.
    advance_session_clock(60);
    // Cleared for each case, so that the single error line counted below can only come from this
    // case's command.
    log_.clear();
    ASSERT_TRUE(sender->send(c.header, c.body));
    // The sender settles first. Its round trip is answered after the bad command was handled, so
    // whatever that command sent to others is already on its way when the witness settles.
    const Commands answered = settle(*sender);
    EXPECT_TRUE(with_header(answered, game::header::MessageRelay).empty());
    EXPECT_TRUE(with_header(answered, game::header::LoginAccepted).empty());
    EXPECT_TRUE(with_header(answered, game::header::Revision).empty());
    const Commands seen = settle(*witness);
    EXPECT_TRUE(with_header(seen, game::header::MessageRelay).empty());
    EXPECT_TRUE(with_header(seen, game::header::Revision).empty());

    const auto errors = starting_with(log_.messages(), "ERROR: ");
    ASSERT_EQ(errors.size(), 1u);
    const std::string prefix =
        base::format_message("ERROR: Dropped command 0x%08x of user %d from 127.0.0.1: ", c.header, id);
    EXPECT_EQ(errors[0].compare(0, prefix.size(), prefix), 0) << errors[0];
    // The search starts behind the prefix, so the fragment has to be in the reason itself.
    EXPECT_NE(errors[0].find(c.error_text, prefix.size()), std::string::npos) << errors[0];
    EXPECT_TRUE(starting_with(log_.messages(), "INFO: Receive JSON").empty());
    EXPECT_EQ(accounts_->user_ids(), users) << "no account was made";
    expect_still_served(*sender, *witness, id);
  }
}

class ReRegisterTest : public ServerFixture {
protected:
  // Short enough for the purge to happen while the test polls for it.
  std::chrono::milliseconds purge_delay() const override { return 50ms; }
};

TEST_F(ReRegisterTest, SecondRegisterLogsTheFirstUserOutAndItIsPurged) {
  auto sender = player();
  auto witness = player();
  // The first user has to join: one that never joined is removed at once when its session moves
  // on, with no purge to wait for.
  join(*sender);
  const std::uint32_t first = sender->user_id();
  const auto before = static_cast<std::uint32_t>(accounts_->revision(first));
  // Takes the Revision messages of the join off the witness's queue, so that the one found after
  // the second Register belongs to the logout.
  settle(*witness);

  ASSERT_TRUE(sender->send_register());
  const auto accepted_command = sender->wait_for(game::header::LoginAccepted, wait_limit);
  ASSERT_TRUE(accepted_command);
  const auto accepted = ombrelin::client::parse_login_accepted(accepted_command->body());
  ASSERT_TRUE(accepted);
  // Users 1 and 2 are taken, so the same connection now carries user 3.
  EXPECT_EQ(accepted->id, 3u);
  EXPECT_EQ(log_.count("INFO: Logout User: " + std::to_string(first)), 1);

  const auto told = with_header(settle(*witness), game::header::Revision);
  ASSERT_EQ(told.size(), 1u) << "everybody learns the old user's new revision";
  EXPECT_EQ(ombrelin::client::parse_revision(told[0].body())->id, first);
  EXPECT_EQ(ombrelin::client::parse_revision(told[0].body())->revision, before + 1);

  // The purge runs on the server's own time and sends nothing to wait for, so the store is polled.
  // Revision 0 stands for an account that is gone. When the deadline passes, the loop just ends
  // and the check after it reports the failure.
  const auto deadline = std::chrono::steady_clock::now() + wait_limit;
  while (accounts_->revision(first) != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(accounts_->revision(first), 0) << "the old account is purged";
  EXPECT_EQ(accounts_->user_ids(), (std::vector<std::uint32_t>{2, 3}));
  expect_still_served(*sender, *witness, 3);
}

TEST_F(HostileInputTest, PeerCannotLogAnybodyOutAndUnknownHeadersAreIgnored) {
  auto sender = player();
  auto victim = player();
  settle(*sender);
  // The log is compared as a whole below, so the lines of both logins and of the first round trip
  // have to go.
  log_.clear();
  // The first four bytes of a user data request are the user id, so this body names the victim.
  // The empty Logout after it covers a body with no id at all.
  ASSERT_TRUE(sender->send(game::header::Logout, ombrelin::client::user_data_request_body(victim->user_id(), 0).substr(0, 4)));
  ASSERT_TRUE(sender->send(game::header::Logout, ""));
  ASSERT_TRUE(sender->send(99, "anything"));
  ASSERT_TRUE(sender->send(game::header::StatusQuery, ""));
  settle(*sender);
  // Only the round trip's own line: none for the four commands before it.
  EXPECT_EQ(log_.messages(), std::vector<std::string>{receive_line(game::header::UserDataRequest, 8)});
  // Asked only after the log was compared, since this request writes a line of its own. The victim
  // still being online shows that the forged Logout had no effect.
  const auto data = user_data(*sender, victim->user_id());
  ASSERT_TRUE(data);
  EXPECT_EQ(data->number(game::property::online), std::optional<std::uint32_t>(1));
  expect_still_served(*sender, *victim, sender->user_id());
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// Commands are dropped above 10 bytes a second; nobody is banished.
class ReceiveLimitLineTest : public ServerFixture {
protected:
  std::string extra_settings() const override {
    // The second limit is far beyond what fifty small frames can reach, so only the dropping is
    // seen.
    return "\"receive_limit_1\": 10, \"receive_limit_2\": 1000000000";
  }
};

TEST_F(ReceiveLimitLineTest, DroppedCommandsWriteAFewLinesASecondAndOneSummary) {
  // With the clock held still, all fifty frames fall into the same second, and the rates in the
  // log lines are exact.
  pin_session_clock();
  auto c = connect();
  // Each Move is a frame of 9 bytes: the first passes, the other 49 are over the limit.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(c->send_move({1, 2, 3, 4, 5}));
  // One second later the next frame brings the summary of the 44 lines held back.
  ASSERT_TRUE(log_.wait_for("INFO: Receive limit exceeded: 0: 54 byte/s"));
  // The line with 54 byte/s comes from the sixth frame (6 times 9 bytes) and says nothing of the
  // 44 behind it. They have to be handled before the clock moves, or some would count in the next
  // second and the summary would not say 44. Their lines are held back, so there is nothing in the
  // log to wait for.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  advance_session_clock(1);
  // This one frame brings two lines: the summary with the last rate held back, 50 times 9 or 450,
  // and then its own, 51 times 9 or 459.
  ASSERT_TRUE(c->send_move({1, 2, 3, 4, 5}));
  ASSERT_TRUE(log_.wait_for("INFO: Receive limit exceeded: 0: 450 byte/s (44 more)"));
  ASSERT_TRUE(log_.wait_for("INFO: Receive limit exceeded: 0: 459 byte/s"));
  int written = 0;
  for (const auto& m : log_.messages()) written += m.rfind("INFO: Receive limit exceeded", 0) == 0;
  // The lines of the first second, plus the summary and the line of the last frame.
  EXPECT_EQ(written, base::peer_lines_per_second + 2);
}

}  // namespace
}  // namespace e2e
