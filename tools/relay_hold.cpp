/*
 * Queues chat lines in arrival order until the front one has a known sender, has waited long
 * enough or is pushed out by the queue's limit. add stores a line and says whose profile to ask
 * for, while take_ready and take_all both empty the queue through release. The asked_ set ties
 * them together: add marks a sender there and release clears the mark if the name is still
 * unknown.
 */
#include "tools/relay_hold.hpp"

#include "tools/chat_lines.hpp"

namespace tools {

std::optional<std::uint32_t> RelayHold::add(const std::string& envelope, const std::string& message,
                                            const Roster& roster, Clock::time_point now) {
  const auto sender = relay_sender(envelope);
  held_.push_back({sender, envelope, message, now + hold_});
  // The insert comes last, so only unknown senders are marked: of three queued lines from unknown
  // user 7, the first returns 7 and the others nothing.
  if (!sender || roster.has_name(*sender) || !asked_.insert(*sender).second) return std::nullopt;
  return sender;
}

std::string RelayHold::release(const Roster& roster) {
  // Needs a non-empty queue, which both callers check.
  const Held front = std::move(held_.front());
  held_.pop_front();
  // A sender still unknown at its line's release is asked for again with its next line.
  if (front.sender && !roster.has_name(*front.sender)) asked_.erase(*front.sender);
  return format_relay(front.envelope, front.message, [&](std::uint32_t id) { return roster.name_of(id); });
}

std::vector<std::string> RelayHold::take_ready(const Roster& roster, Clock::time_point now) {
  std::vector<std::string> lines;
  while (!held_.empty()) {
    const Held& front = held_.front();
    // A line without a sender has no name to wait for, so it is ready at once.
    const bool ready = !front.sender || roster.has_name(*front.sender) || now >= front.due ||
                       held_.size() > max_held_relays;
    if (!ready) break;
    lines.push_back(release(roster));
  }
  return lines;
}

std::vector<std::string> RelayHold::take_all(const Roster& roster) {
  std::vector<std::string> lines;
  while (!held_.empty()) lines.push_back(release(roster));
  return lines;
}

}  // namespace tools
