/*
 * Checks how long the client's pacer holds a frame back so that the bytes sent, divided by the
 * whole seconds since the connection, stay within a budget. The tests pass in fixed time points,
 * so nothing sleeps. A pacer is given its start first, then the bytes sent, and is then asked
 * about a frame that isn't counted yet. A budget of 0 turns off the waiting but not the counting.
 */
#include "client/rate_pacer.hpp"

#include <gtest/gtest.h>

namespace {

using Clock = ombrelin::client::RatePacer::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The server measures bytes over whole seconds since a window start that is
// no later than the connection; the budget keeps a 10% margin (60 -> 54).
TEST(RatePacer, WaitsUntilTheServersMeasureFitsTheBudget) {
  const Clock::time_point connected{seconds(1000)};
  struct Case {
    const char* name;
    std::size_t already_sent;
    std::size_t frame_bytes;
    Clock::duration since_connect;
    // Counted from the moment of asking, not from the connection.
    Clock::duration expected_delay;
  };
  // With 54 bytes a second to spend, 294 bytes need 294 / 54 = 5.4, so six whole seconds, plus 20
  // ms of slack; asked 100 ms in, 5920 ms remain. 200 + 100 bytes also round up to six. After
  // seven seconds 294 bytes are only 42 a second.
  const Case cases[] = {
      {"small first frame goes at once", 0, 54, milliseconds(0), Clock::duration::zero()},
      {"a public key waits six whole seconds", 0, 294, milliseconds(100), seconds(6) + milliseconds(20) - milliseconds(100)},
      {"counted bytes add up", 200, 100, milliseconds(0), seconds(6) + milliseconds(20)},
      {"once the seconds have passed it goes", 0, 294, seconds(7), Clock::duration::zero()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ombrelin::client::RatePacer pacer(60);
    pacer.start(connected);
    pacer.sent(c.already_sent);
    EXPECT_EQ(pacer.delay_for(c.frame_bytes, connected + c.since_connect), c.expected_delay);
  }
}

TEST(RatePacer, CountsAfreshAfterARestartAndCanBeOff) {
  const Clock::time_point connected{seconds(50)};
  ombrelin::client::RatePacer pacer(60);
  pacer.start(connected);
  pacer.sent(500);
  EXPECT_GT(pacer.delay_for(1, connected), Clock::duration::zero());
  pacer.restart_count();
  // 50 bytes fit the first second's 54 only because the 500 before the restart no longer count.
  EXPECT_EQ(pacer.delay_for(50, connected), Clock::duration::zero());

  ombrelin::client::RatePacer off(0);
  off.start(connected);
  off.sent(100000);
  EXPECT_FALSE(off.enabled());
  EXPECT_EQ(off.delay_for(100000, connected), Clock::duration::zero());
}

// Pacing turned on after the connection was made measures from the
// connection and counts what was already sent, as the server does.
TEST(RatePacer, ABudgetSetLaterKeepsTheStartAndTheCount) {
  const Clock::time_point connected{seconds(1000)};
  ombrelin::client::RatePacer pacer(0);
  pacer.start(connected);
  pacer.sent(200);
  pacer.set_budget(60);
  EXPECT_TRUE(pacer.enabled());
  // 200 + 100 bytes need six seconds from the connection, 500 ms of which are gone. Had the
  // earlier 200 been forgotten, two seconds would do.
  EXPECT_EQ(pacer.delay_for(100, connected + milliseconds(500)), seconds(6) + milliseconds(20) - milliseconds(500));
  pacer.set_budget(0);
  EXPECT_EQ(pacer.delay_for(100, connected), Clock::duration::zero());
}

TEST(RatePacer, MeasuresAsTheServerDoes) {
  const Clock::time_point connected{seconds(10)};
  struct Case {
    const char* name;
    std::size_t sent;
    Clock::duration since_connect;
    bool restarted_after;
    double rate;
  };
  // 300 bytes after 2999 ms count as two whole seconds, hence 150; 294 bytes after 300 ms are
  // divided by one, not by 0.3.
  const Case cases[] = {
      {"less than a second counts as one", 294, milliseconds(300), false, 294},
      {"whole seconds only", 300, milliseconds(2999), false, 150},
      {"counting afresh after a restart", 300, seconds(1), true, 0},
      {"off or on, what is sent is counted", 0, seconds(5), false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ombrelin::client::RatePacer pacer(0);
    pacer.start(connected);
    pacer.sent(c.sent);
    if (c.restarted_after) pacer.restart_count();
    EXPECT_DOUBLE_EQ(c.rate, pacer.measured_rate(connected + c.since_connect));
  }
}

}  // namespace
