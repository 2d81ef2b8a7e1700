// A step of the wall clock, back or ahead by an hour, while players chat at
// the default receive limits: the relays' UTC stamps follow it, and nothing
// that meters or paces a session does, since those run on the steady clock.

#include "network/session.hpp"
#include "tests/e2e/server_fixture.hpp"

namespace e2e {
namespace {

class ClockStepTest : public ServerFixture {
protected:
  std::string extra_settings() const override { return "\"receive_limit_1\": 60, \"receive_limit_2\": 100"; }
};

boost::posix_time::ptime at(int hour) {
  return boost::posix_time::ptime(boost::gregorian::date(2026, 3, 29), boost::posix_time::hours(hour));
}

TEST_F(ClockStepTest, BanishesNobodyAndMovesNoAllowance) {
  pin_session_clock();
  // Each connection takes its session's metering window from the previous
  // accept; ten seconds later its key fits under the limits.
  const auto joined = [this] {
    auto c = connect();
    advance_session_clock(10);
    EXPECT_TRUE(c->handshake(0, true, wait_limit)) << "handshake failed";
    return c;
  };
  auto sender = joined();
  auto other = joined();
  // A connection that has spent its Login and Register allowance.
  auto greedy = connect();
  advance_session_clock(10);
  ASSERT_TRUE(greedy->send_login("", 0));
  for (int i = 0; i < network::handshake_burst_commands; ++i) ASSERT_TRUE(greedy->send_register());
  const Commands first = settle(*greedy, sender->user_id());
  ASSERT_EQ(with_header(first, game::header::LoginAccepted).size(),
            static_cast<std::size_t>(network::handshake_burst_commands - 1));

  const struct {
    const char* name;
    int hour;
  } steps[] = {{"as set", 2}, {"an hour back", 1}, {"two hours ahead", 3}, {"an hour back again", 2}};
  const std::string text = "{\"text\":\"still here\"}";
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    pin_clock(at(step.hour));
    // A second of the steady clock between messages: under the limits, and
    // too little for the allowance to earn another Register.
    advance_session_clock(1);
    ASSERT_TRUE(sender->send_message(text));
    const auto relay = other->wait_for(game::header::MessageRelay, wait_limit);
    ASSERT_TRUE(relay);
    const auto parsed = ombrelin::client::parse_message_relay(relay->body());
    ASSERT_TRUE(parsed);
    EXPECT_NE(parsed->envelope.find(boost::posix_time::to_iso_extended_string(at(step.hour))), std::string::npos)
        << parsed->envelope;
    settle(*sender);
    settle(*other);
  }
  for (const auto& line : log_.messages()) {
    EXPECT_NE(line.rfind("INFO: Banished session", 0), 0u) << line;
    EXPECT_NE(line.rfind("INFO: Receive limit exceeded", 0), 0u) << line;
  }

  // The hours the wall clock went ahead earned the spent allowance nothing;
  // handshake_seconds_per_command of the steady clock earn one Register.
  ASSERT_TRUE(greedy->send_register());
  EXPECT_TRUE(with_header(settle(*greedy, sender->user_id()), game::header::LoginAccepted).empty());
  advance_session_clock(network::handshake_seconds_per_command);
  ASSERT_TRUE(greedy->send_register());
  EXPECT_EQ(with_header(settle(*greedy, sender->user_id()), game::header::LoginAccepted).size(), 1u);
}

}  // namespace
}  // namespace e2e
