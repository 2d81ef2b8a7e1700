/*
 * Checks which occupant of a full room must make way for a newcomer, judged by address, login
 * progress and waiting time. Small builders make occupants in each state, and a table joins them
 * into rooms. Each room is fed to a new chooser in admission order, and only then is the choice
 * read.
 */
#include "network/admission_give_way.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Occupant = network::GiveWayChooser::Occupant;

constexpr std::int64_t now_ms = 100'000;
constexpr std::int64_t login_start_ms = 10'000;
constexpr std::int64_t fresh = now_ms - 1'000;
// The earliest moment that already counts as late: the wait is exactly login_start_ms. One
// millisecond later, at late + 1, the occupant has waited 9,999 ms and is still in time.
constexpr std::int64_t late = now_ms - login_start_ms;

Occupant waiting(const char* address, std::int64_t admitted_ms = fresh) {
  Occupant o;
  o.address = address;
  o.admitted_ms = admitted_ms;
  return o;
}
Occupant logging_in(const char* address) {
  Occupant o = waiting(address);
  o.login_sent = true;
  return o;
}
Occupant player(const char* address) {
  Occupant o = logging_in(address);
  o.registered = true;
  return o;
}
// Changes nothing but the open flag, so a late occupant stays late and only its closing can rule
// it out.
Occupant closing(Occupant o) {
  o.open = false;
  return o;
}
std::vector<Occupant> times(int count, const Occupant& o) { return std::vector<Occupant>(count, o); }
// Keeps the left side first, since a position in the joined list is both the slot and the
// admission order.
std::vector<Occupant> operator+(std::vector<Occupant> a, const std::vector<Occupant>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(GiveWayChooser, WhoGivesWayToANewcomer) {
  const char* a = "127.0.0.1";
  const char* b = "127.0.0.2";
  const char* c = "127.0.0.3";
  struct Case {
    const char* name;
    std::vector<Occupant> room;  // in admission order
    const char* newcomer;
    // A slot in the room, or nullopt when nobody gives way.
    std::optional<std::size_t> expected;
  };
  // The holder needs two more than the newcomer's address: 4 against 2 becomes 3 against 3, while
  // 3 against 2 would only turn the lead round and invite a swap back. Players add to their
  // address's count but cannot be chosen, so three players and one login make 4, and the login in
  // slot 3 goes.
  const Case cases[] = {
      {"one address's logins in progress: its oldest", times(5, logging_in(a)), b, 0},
      {"registered players never give way", times(5, player(a)), b, std::nullopt},
      {"the newcomer's address holds the most", times(4, logging_in(a)) + times(1, logging_in(b)), a, std::nullopt},
      {"not two more than the newcomer's: no swap back and forth",
       times(3, logging_in(a)) + times(2, logging_in(b)), b, std::nullopt},
      {"two more than the newcomer's", times(4, logging_in(a)) + times(2, logging_in(b)), b, 0},
      {"within the holder, one without Login before one that sent it",
       times(2, logging_in(a)) + times(1, waiting(a)) + times(1, logging_in(a)), b, 2},
      {"players count for their address, its one unregistered gives way",
       times(3, player(a)) + times(1, logging_in(a)) + times(2, logging_in(c)), b, 3},
      {"an address of players only is passed over for the next",
       times(4, player(a)) + times(2, logging_in(c)), b, 4},
      {"silent past the login start goes first, whatever its address",
       times(4, logging_in(a)) + times(1, waiting(c, late)), b, 4},
      {"silent past the login start from the newcomer's own address",
       times(4, logging_in(a)) + times(1, waiting(b, late)), b, 4},
      {"silent, but not yet for the login start", times(4, logging_in(a)) + times(1, waiting(c, late + 1)), b, 0},
      {"silent late ones: the oldest", times(1, logging_in(a)) + times(2, waiting(c, late - 5)), b, 1},
      {"one already closing is not chosen again", times(1, closing(logging_in(a))) + times(3, logging_in(a)), b, 1},
      {"a late one already closing neither", times(1, closing(waiting(c, late))) + times(3, logging_in(a)), b, 1},
      {"two addresses tie: the one whose candidate came first",
       times(1, logging_in(c)) + times(3, logging_in(a)) + times(2, logging_in(c)), b, 0},
      {"the larger of two holders", times(2, logging_in(a)) + times(3, logging_in(c)), b, 2},
      {"an empty room", {}, b, std::nullopt},
  };
  for (const auto& c_ : cases) {
    SCOPED_TRACE(c_.name);
    network::GiveWayChooser chooser(c_.newcomer, now_ms, login_start_ms);
    // Occupants of one kind share the same admitted_ms, so "oldest" is settled by the order of
    // these calls.
    for (std::size_t slot = 0; slot < c_.room.size(); ++slot) chooser.add(slot, c_.room[slot]);
    // Asked after the whole room is added, because a late occupant in slot 4 still outranks those
    // before it.
    EXPECT_EQ(c_.expected, chooser.choice());
  }
}

}  // namespace
