// Login, registration and the switch to encryption, through sockets.

#include <algorithm>

#include "client/udp.hpp"
#include "tests/crypto/pss_verify.hpp"
#include "tests/e2e/server_fixture.hpp"

namespace e2e {
namespace {

bool signed_by_server(const std::string& message, const std::string& signature) {
  return crypto_test::pss_sha1_verifies(server_key().public_key_der(), message, signature);
}

using HandshakeTest = ServerFixture;

// A paced client's Register waits for its budget before it goes; that wait
// is the client's own and must not use up the time allowed for the answers.
TEST_F(HandshakeTest, PacingWaitsDoNotCountAgainstTheHandshakesTimeout) {
  auto c = connect();
  // At 200 bytes/s (180 with the margin) Login and a 2048-bit key's Register
  // wait until two whole seconds have passed since the connection.
  c->set_pacing(200);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(c->handshake(0, true, 1000ms));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1000ms) << "the Register was not paced";
}

TEST_F(HandshakeTest, SealedKeyOpensAndBothStreamsStayInStep) {
  auto c = connect();
  ASSERT_TRUE(c->send_login("account", 0));
  ASSERT_TRUE(c->wait_for(game::header::LoginUnknown, wait_limit));
  ASSERT_TRUE(c->send_register());
  const auto accepted_command = c->wait_for(game::header::LoginAccepted, wait_limit);
  ASSERT_TRUE(accepted_command);
  const auto accepted = ombrelin::client::parse_login_accepted(accepted_command->body());
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->id, 1u);
  EXPECT_EQ(accepted->sealed.size(), 256u) << "sealed under the client's 2048-bit key";
  EXPECT_EQ(accepted->signature.size(), 384u);
  EXPECT_TRUE(signed_by_server(accepted->sealed, accepted->signature));
  ASSERT_TRUE(c->accept_session_key(accepted->sealed));

  // Stage and CipherStart still travel in the clear; everything after is encrypted.
  ASSERT_TRUE(c->send_hello());
  const auto stage = c->receive_frame(wait_limit);
  ASSERT_TRUE(stage && stage->command);
  EXPECT_FALSE(stage->encrypted);
  EXPECT_EQ(stage->command->header(), game::header::Stage);
  EXPECT_EQ(ombrelin::client::parse_stage(stage->command->body()), std::optional<std::string>("stage:Ostrevin"));
  const auto cipher_start = c->receive_frame(wait_limit);
  ASSERT_TRUE(cipher_start && cipher_start->command);
  EXPECT_FALSE(cipher_start->encrypted);
  EXPECT_EQ(cipher_start->command->header(), game::header::CipherStart);

  // Several encrypted requests each way: the server understands every one and
  // every answer decodes, so both pairs of streams advance together.
  c->set_encrypt_outgoing(true);
  for (std::uint32_t since = 0; since < 3; ++since) {
    SCOPED_TRACE(since);
    ASSERT_TRUE(c->send_user_data_request(accepted->id, since));
    const auto answer = c->receive_frame(wait_limit);
    ASSERT_TRUE(answer && answer->command);
    EXPECT_TRUE(answer->encrypted);
    EXPECT_EQ(answer->command->header(), game::header::UserData);
    const auto data = ombrelin::client::parse_user_data(answer->command->body());
    ASSERT_TRUE(data);
    EXPECT_EQ(data->id, accepted->id);
  }
  EXPECT_EQ(log_.count(receive_line(game::header::UserDataRequest, 8)), 3);
}

TEST_F(HandshakeTest, RegistrationAfterLoginHoldsOnlineNameAddressAndPortAtRevisionFour) {
  auto observer = player();
  ombrelin::client::UdpSocket udp;
  auto c = connect();
  const auto accepted = c->log_in(udp.port(), wait_limit);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->id, 2u);

  const auto data = user_data(*c, accepted->id);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->id, 2u);
  EXPECT_EQ(data->revision, 4u);
  ASSERT_EQ(data->properties.size(), 4u);
  EXPECT_EQ(data->properties[0].key, game::property::online);
  EXPECT_EQ(data->number(game::property::online), std::optional<std::uint32_t>(1));
  EXPECT_EQ(data->properties[1].key, game::property::name);
  EXPECT_EQ(data->text(game::property::name), std::optional<std::string>("???"));
  EXPECT_EQ(data->properties[2].key, game::property::address);
  EXPECT_EQ(data->text(game::property::address), std::optional<std::string>("127.0.0.1"));
  EXPECT_EQ(data->properties[3].key, game::property::udp_port);
  EXPECT_EQ(data->number(game::property::udp_port), std::optional<std::uint32_t>(udp.port()));

  // Nothing is broadcast at login: the observer learns of the user only at Join.
  const Commands seen = settle(*observer);
  EXPECT_TRUE(with_header(seen, game::header::Revision).empty());
  EXPECT_TRUE(with_header(seen, game::header::LoginAccepted).empty());
}

TEST_F(HandshakeTest, AccountKeepsTheKeyAloneOfWhatRegisterCarried) {
  const std::string key = client_key()->public_key_der();
  auto c = connect();
  ASSERT_TRUE(c->send_login("", 0));
  ASSERT_TRUE(c->wait_for(game::header::LoginUnknown, wait_limit));
  ASSERT_TRUE(c->send_register(key + std::string(60000, 'P')));
  const auto answer = c->wait_for(game::header::LoginAccepted, wait_limit);
  ASSERT_TRUE(answer);
  const auto accepted = ombrelin::client::parse_login_accepted(answer->body());
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(c->accept_session_key(accepted->sealed)) << "the key was sealed under the key that came first";
  EXPECT_EQ(accounts_->public_key(accepted->id), key);
}

// A session's Login and Register calls beyond its allowance are dropped, a
// few lines a second, and make no account.
TEST_F(HandshakeTest, LoginAndRegisterFloodIsBoundedPerSession) {
  pin_session_clock();
  auto witness = player();
  const std::string refused = base::format_message(
      "ERROR: Dropped command 0x00000004 of user %d from 127.0.0.1: more than 4 Login or Register at once", 4);
  auto c = connect();
  ASSERT_TRUE(c->send_login("", 0));
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(c->send_register());
  const Commands answered = settle(*c, witness->user_id());
  const Commands accepted = with_header(answered, game::header::LoginAccepted);
  ASSERT_EQ(accepted.size(), 3u) << "the burst holds four, Login included";
  EXPECT_EQ(ombrelin::client::parse_login_accepted(accepted.back().body())->id, 4u);
  // Each Register moved the session to a new user; the one it left, never
  // joined, went at once.
  EXPECT_EQ(accounts_->user_ids(), (std::vector<std::uint32_t>{1, 4}));
  int refusals = 0;
  for (const auto& m : log_.messages()) refusals += m.compare(0, refused.size(), refused) == 0;
  EXPECT_EQ(refusals, base::peer_lines_per_second) << "17 refusals, a few lines written";

  // One more after a period; the lines held back are summed up first.
  advance_session_clock(network::handshake_seconds_per_command);
  ASSERT_TRUE(c->send_register());
  ASSERT_TRUE(c->wait_for(game::header::LoginAccepted, wait_limit));
  EXPECT_EQ(accounts_->user_ids(), (std::vector<std::uint32_t>{1, 5}));
  const auto messages = log_.messages();
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const std::string& m) {
                            return m.size() > 10 && m.compare(m.size() - 10, 10, " (12 more)") == 0;
                          }),
            1);
}

TEST_F(HandshakeTest, OneConnectionMakesABoundedNumberOfAccounts) {
  pin_session_clock();
  auto witness = player();
  auto c = connect();
  std::uint32_t last_id = 0;
  for (int i = 0; i < network::max_accounts_per_session + 2; ++i) {
    SCOPED_TRACE(i);
    advance_session_clock(60);
    ASSERT_TRUE(c->send_register());
    const Commands accepted = with_header(settle(*c, witness->user_id()), game::header::LoginAccepted);
    if (!accepted.empty()) last_id = ombrelin::client::parse_login_accepted(accepted.back().body())->id;
  }
  EXPECT_EQ(last_id, static_cast<std::uint32_t>(network::max_accounts_per_session + 1));
  EXPECT_EQ(accounts_->user_ids(), (std::vector<std::uint32_t>{1, last_id}));
  EXPECT_EQ(log_.count(base::format_message(
                "ERROR: Dropped command 0x00000004 of user %d from 127.0.0.1: the connection made %d accounts already",
                network::max_accounts_per_session + 1, network::max_accounts_per_session)),
            2);
  // Another connection registers as before.
  auto other = connect();
  EXPECT_TRUE(other->log_in(0, wait_limit));
}

TEST_F(HandshakeTest, LoginAnnouncesUdpPortAndGetsFiveTestPackets) {
  ombrelin::client::UdpSocket udp;
  auto c = connect();
  ASSERT_TRUE(c->send_login("AB", udp.port()));
  ASSERT_TRUE(c->wait_for(game::header::LoginUnknown, wait_limit));
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const auto datagram = udp.receive(wait_limit);
    ASSERT_TRUE(datagram);
    EXPECT_EQ(*datagram, "KAV UDP Test Packet");
  }
  EXPECT_FALSE(udp.receive(100ms)) << "exactly five test packets";
  EXPECT_EQ(log_.count("INFO: UDP destination is 127.0.0.1:" + std::to_string(udp.port())), 1);
  // Account key "AB": 4 + 2 bytes, then version and port.
  EXPECT_EQ(log_.count(receive_line(game::header::Login, 10)), 1);
}

TEST_F(HandshakeTest, LoginWithVersionOneGetsErrorOneAndTheSessionStaysUsable) {
  auto c = connect();
  ASSERT_TRUE(c->send_login("", 40000, 1));
  const auto error = c->wait_for(game::header::Error, wait_limit);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->body(), bytes({0x00, 0x00, 0x00, 0x01}));
  EXPECT_EQ(ombrelin::client::parse_error(error->body()), std::optional<std::uint32_t>(1));
  EXPECT_EQ(log_.count("INFO: Unsupported Client Version : v1"), 1);
  EXPECT_EQ(log_.count(receive_line(game::header::Login, 8)), 0);

  // The port of the refused Login was not recorded: the account shows 0.
  const auto accepted = c->log_in(0, wait_limit);
  ASSERT_TRUE(accepted);
  const auto data = user_data(*c, accepted->id);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->number(game::property::udp_port), std::optional<std::uint32_t>(0));
}

// A Login refused for its version changes nothing, so it costs its Error frame
// and none of the session's handshake allowance.
TEST_F(HandshakeTest, LoginsRefusedForTheirVersionLeaveTheAllowanceWhole) {
  pin_session_clock();
  auto c = connect();
  for (int i = 0; i < network::handshake_burst_commands + 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(c->send_login("", 0, 1));
    const auto error = c->wait_for(game::header::Error, wait_limit);
    ASSERT_TRUE(error);
    EXPECT_EQ(ombrelin::client::parse_error(error->body()), std::optional<std::uint32_t>(1));
  }
  ASSERT_TRUE(c->send_login("", 0));
  ASSERT_TRUE(c->wait_for(game::header::LoginUnknown, wait_limit));
  ASSERT_TRUE(c->send_register());
  EXPECT_TRUE(c->wait_for(game::header::LoginAccepted, wait_limit));
}

TEST_F(HandshakeTest, SecondHelloIsAnsweredEncrypted) {
  auto c = player();
  ASSERT_TRUE(c->send_hello());
  for (const std::int32_t expected : {game::header::Stage, game::header::CipherStart}) {
    const auto frame = c->receive_frame(wait_limit);
    ASSERT_TRUE(frame && frame->command);
    EXPECT_TRUE(frame->encrypted);
    EXPECT_EQ(frame->command->header(), expected);
  }
}

TEST_F(HandshakeTest, StatusAnswersOverUdpCountTheConnectedPlayers) {
  auto first = player();
  auto second = player();
  const auto status = ombrelin::client::query_status("127.0.0.1", port_, wait_limit);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, "{\"nam\":\"KAV Server\",\"ver\":\"0.2.0\",\"cnt\":2,\"cap\":20,\"stg\":\"stage:Ostrevin\"}");
}

}  // namespace
}  // namespace e2e
