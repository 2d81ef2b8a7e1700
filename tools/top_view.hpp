#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace tools {

/// The dashboard of `ombrelin-cli top`: a room's status and its players with
/// their rates, from the admin console's answers sampled again and again.
/// Each frame's rates are the bytes that moved since the previous sample.
class TopView {
public:
  /// The text of one frame from a `status` and a `players` answer sampled at
  /// `now_seconds` (a steady clock); nothing when either is not the
  /// console's answer. A player's rates show from its second sample on.
  std::optional<std::string> frame(const std::string& status_answer, const std::string& players_answer,
                                   double now_seconds);

private:
  struct Sample {
    std::uint64_t received_bytes = 0;
    std::uint64_t sent_bytes = 0;
  };

  // By user id and address, which tell the sessions of a room apart once they register.
  std::map<std::string, Sample> previous_;
  std::optional<double> previous_seconds_;
};

}  // namespace tools
