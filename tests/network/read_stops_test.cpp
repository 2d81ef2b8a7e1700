// The reasons a session's reading is stopped, as one set: nothing is read
// while any reason stays, and the read that stopped is armed again once,
// when the last reason goes, whichever order they come and go in.

#include "network/read_stops.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace network_test {
namespace {

using network::ReadStop;

TEST(ReadStops, TheReadIsArmedAgainOnceWhenTheLastReasonGoes) {
  // Each step: a reason stops or resumes, or a read asks; what the step
  // answers (a read admitted, a resume that arms the read again).
  enum class Op { stop, resume, read };
  struct Step {
    Op op;
    ReadStop reason;
    bool answer;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"no reason: every read runs", {{Op::read, ReadStop::hold, true}, {Op::read, ReadStop::hold, true}}},
      {"a reason that went before any read stopped arms nothing",
       {{Op::stop, ReadStop::pause, false}, {Op::resume, ReadStop::pause, false}, {Op::read, ReadStop::hold, true}}},
      {"a read stopped by a pause is armed again at its end",
       {{Op::stop, ReadStop::pause, false}, {Op::read, ReadStop::hold, false}, {Op::resume, ReadStop::pause, true},
        {Op::read, ReadStop::hold, true}}},
      {"the hold's end arms nothing while the pause stays; the pause's end does",
       {{Op::stop, ReadStop::hold, false},
        {Op::read, ReadStop::hold, false},
        {Op::stop, ReadStop::pause, false},
        {Op::resume, ReadStop::hold, false},
        {Op::read, ReadStop::hold, false},
        {Op::resume, ReadStop::pause, true},
        {Op::read, ReadStop::hold, true}}},
      {"a parked read under a pause runs when the pause ends, not when the gate lets it",
       {{Op::stop, ReadStop::gate, false},
        {Op::read, ReadStop::hold, false},
        {Op::stop, ReadStop::pause, false},
        {Op::resume, ReadStop::gate, false},
        {Op::resume, ReadStop::pause, true}}},
      {"held again before the read was armed: the second hold's end arms it",
       {{Op::stop, ReadStop::hold, false},
        {Op::read, ReadStop::hold, false},
        {Op::stop, ReadStop::hold, false},
        {Op::resume, ReadStop::hold, true},
        {Op::resume, ReadStop::hold, false}}},
      {"a reason given twice goes at once",
       {{Op::stop, ReadStop::gate, false},
        {Op::stop, ReadStop::gate, false},
        {Op::read, ReadStop::hold, false},
        {Op::resume, ReadStop::gate, true}}},
      {"the read is armed again once, not once per reason",
       {{Op::stop, ReadStop::hold, false},
        {Op::stop, ReadStop::pause, false},
        {Op::stop, ReadStop::gate, false},
        {Op::read, ReadStop::hold, false},
        {Op::resume, ReadStop::gate, false},
        {Op::resume, ReadStop::hold, false},
        {Op::resume, ReadStop::pause, true},
        {Op::resume, ReadStop::pause, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    network::ReadStops stops;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& step = c.steps[i];
      switch (step.op) {
        case Op::stop:
          stops.stop(step.reason);
          EXPECT_TRUE(stops.stopped_by(step.reason));
          break;
        case Op::resume:
          EXPECT_EQ(stops.resume(step.reason), step.answer);
          EXPECT_FALSE(stops.stopped_by(step.reason));
          break;
        case Op::read:
          EXPECT_EQ(stops.admit(), step.answer);
          EXPECT_EQ(stops.any(), !step.answer);
          break;
      }
    }
  }
}

}  // namespace
}  // namespace network_test
