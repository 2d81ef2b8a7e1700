#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tools/roster.hpp"

namespace tools {

/// How long a chat line waits for its sender's name before it is shown with the id alone.
constexpr std::chrono::milliseconds default_relay_hold{1500};
/// Lines held at most; past that the oldest is shown at once, so a flood of
/// lines from strangers can't grow the queue.
constexpr std::size_t max_held_relays = 256;

/// Holds chat lines whose sender's name is not known yet, so that a newcomer's
/// first line shows its name rather than its bare id: a line waits until the
/// sender's profile has come or the hold time has passed. Lines leave in the
/// order they came, so a known sender's line never overtakes a held one.
/// Time is passed in, so the hold can be tested without waiting.
class RelayHold {
public:
  using Clock = std::chrono::steady_clock;

  explicit RelayHold(std::chrono::milliseconds hold = default_relay_hold) : hold_(hold) {}

  /// Takes in one MessageRelay. Returns the sender's id when its profile
  /// should be asked for now: its name is unknown and it was not asked for
  /// since its last line left.
  std::optional<std::uint32_t> add(const std::string& envelope, const std::string& message, const Roster& roster,
                                   Clock::time_point now);

  /// The lines that may be shown now, formatted, in order.
  std::vector<std::string> take_ready(const Roster& roster, Clock::time_point now);
  /// Every line still held, formatted with what is known (when the tool ends).
  std::vector<std::string> take_all(const Roster& roster);

  std::size_t held() const { return held_.size(); }

private:
  struct Held {
    std::optional<std::uint32_t> sender;
    std::string envelope;
    std::string message;
    Clock::time_point due;
  };
  std::string release(const Roster& roster);

  std::chrono::milliseconds hold_;
  std::deque<Held> held_;
  std::set<std::uint32_t> asked_;
};

}  // namespace tools
