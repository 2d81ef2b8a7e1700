// Why a handshake fails, as the client library tells it, and a client of
// default settings meeting a server of default settings.

#include <boost/asio/ip/tcp.hpp>

#include "tests/e2e/server_fixture.hpp"

namespace e2e {
namespace {

struct ErrorCase {
  const char* name;
  std::string settings;
  ombrelin::client::HandshakeError expected;
};

class HandshakeErrorTest : public ServerFixture, public ::testing::WithParamInterface<ErrorCase> {
protected:
  std::string extra_settings() const override { return GetParam().settings; }
};

TEST_P(HandshakeErrorTest, SaysWhy) {
  ombrelin::client::Client c(client_key());
  // Unpaced: the banished case floods, and the others need not wait.
  c.set_pacing(0);
  c.connect("127.0.0.1", port_);
  const bool done = c.handshake(0, true, wait_limit);
  EXPECT_EQ(GetParam().expected == ombrelin::client::HandshakeError::none, done);
  EXPECT_EQ(GetParam().expected, c.handshake_error()) << ombrelin::client::describe(c.handshake_error());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HandshakeErrorTest,
    ::testing::Values(
        ErrorCase{"done", unlimited_receive, ombrelin::client::HandshakeError::none},
        ErrorCase{"full_room", std::string(unlimited_receive) + ", \"capacity\": 0",
                  ombrelin::client::HandshakeError::refused},
        ErrorCase{"blocked_address", std::string(unlimited_receive) + ", \"blocking_address_patterns\": [\"127.0.0.1\"]",
                  ombrelin::client::HandshakeError::closed},
        // A 2048-bit key sent in the first second is far above 100 bytes/s.
        ErrorCase{"flood_at_the_default_limits", "\"receive_limit_1\": 60, \"receive_limit_2\": 100",
                  ombrelin::client::HandshakeError::banished}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

TEST(HandshakeError, AServerThatNeverAnswersIsATimeout) {
  // Listening, never accepting: the connection is made and nothing comes back.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  ombrelin::client::Client c(client_key());
  c.connect("127.0.0.1", silent.local_endpoint().port());
  EXPECT_FALSE(c.handshake(0, true, std::chrono::milliseconds(300)));
  EXPECT_EQ(ombrelin::client::HandshakeError::timed_out, c.handshake_error());
  // A new connection forgets the old one's failure.
  c.connect("127.0.0.1", silent.local_endpoint().port());
  EXPECT_EQ(ombrelin::client::HandshakeError::none, c.handshake_error());
}

class DefaultLimitsTest : public ServerFixture {
protected:
  // The server's own defaults: no receive limit is set.
  std::string extra_settings() const override { return "\"capacity\": 20"; }
};

// Out of the box the client paces at what the server allows out of the box:
// its key waits for its budget instead of getting it banished. (The wait is
// real: about six seconds for a 2048-bit key.)
TEST_F(DefaultLimitsTest, AClientOfDefaultSettingsIsNeverCutOff) {
  ombrelin::client::Client c(client_key());
  c.connect("127.0.0.1", port_);
  ASSERT_TRUE(c.wait_for(game::header::Admitted, wait_limit));
  ASSERT_TRUE(c.handshake(0, true, wait_limit)) << ombrelin::client::describe(c.handshake_error());
  ASSERT_TRUE(c.send_join({{ombrelin::protocol::property::name, "bot"}}));
  EXPECT_TRUE(c.round_trip(wait_limit)) << "the session was closed";
}

}  // namespace
}  // namespace e2e
