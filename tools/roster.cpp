/*
 * Keeps one record per user, fed by update, and answers questions about names, presence and
 * private-line recipients from it. An id can be announced before it has a record, and the gap
 * between announced_ and users_ tells data still on its way from an unknown user. update compares
 * a user's state before and after an answer to derive the lines to show.
 */
#include "tools/roster.hpp"

#include "tools/chat_lines.hpp"

namespace tools {

namespace {

constexpr std::uint16_t online_key = 2;
constexpr std::uint16_t name_key = 163;

// The name the server gives a new account until its Join names it: such a
// user is connected but has not come into the room yet.
const char* const unnamed_placeholder = "???";

bool named(const std::string& name) { return !name.empty() && name != unnamed_placeholder; }

}  // namespace

std::optional<std::uint32_t> Roster::wanted(std::uint32_t id, std::uint32_t revision) const {
  const auto found = users_.find(id);
  // An unknown user counts as revision 0. With 3 held, a revision of 5 returns 3, and a revision
  // of 3 returns nothing.
  const std::uint32_t held = found == users_.end() ? 0 : found->second.revision;
  if (revision <= held) return std::nullopt;
  return held;
}

std::vector<std::string> Roster::update(const ombrelin::client::UserDataMessage& data) {
  // The first answer for an id creates its record here, even if it carries no name, and that is
  // what knows_every_announced looks for.
  User& user = users_[data.id];
  // A copy, since user refers to the stored record that the next lines change. Fields the answer
  // leaves out keep their earlier value.
  const User before = user;
  if (data.revision > user.revision) user.revision = data.revision;
  if (const auto name = data.text(name_key)) user.name = *name;
  if (const auto online = data.number(online_key)) user.online = *online != 0;

  std::vector<std::string> lines;
  const std::string id_text = " (#" + std::to_string(data.id) + ")";
  // One who has not named itself yet comes into the room when it does.
  const bool was_in = before.online && named(before.name);
  const bool is_in = user.online && named(user.name);
  // This doesn't ask whether the user is still online: an answer that both renames a user and
  // takes it offline gives the "is now" line and then "left" under the new name.
  if (was_in && named(user.name) && before.name != user.name) {
    lines.push_back("* " + printable(before.name) + id_text + " is now " + printable(user.name));
  }
  if (!was_in && is_in) lines.push_back("* " + printable(user.name) + id_text + " joined");
  if (was_in && !is_in) {
    // The old name stands in when the new one is empty or the placeholder.
    lines.push_back("* " + printable(named(user.name) ? user.name : before.name) + id_text + " left");
  }
  return lines;
}

bool Roster::knows_every_announced() const {
  for (const auto id : announced_) {
    if (users_.count(id) == 0) return false;
  }
  return true;
}

bool Roster::has_name(std::uint32_t id) const {
  const auto found = users_.find(id);
  return found != users_.end() && !found->second.name.empty();
}

std::optional<std::string> Roster::unreachable(std::uint32_t id) const {
  const auto found = users_.find(id);
  if (found == users_.end()) {
    // Announced without data: its online flag can't be judged yet, so the line isn't refused.
    if (announced_.count(id) != 0) return std::nullopt;
    return "no user #" + std::to_string(id) + " is known here; not sent";
  }
  if (!found->second.online) return printable(name_of(id)) + " is offline; not sent";
  return std::nullopt;
}

std::string Roster::name_of(std::uint32_t id) const {
  const auto found = users_.find(id);
  const std::string id_text = "#" + std::to_string(id);
  if (found == users_.end() || found->second.name.empty()) return id_text;
  return found->second.name + " (" + id_text + ")";
}

namespace {

std::string lower_case(std::string text) {
  for (char& c : text) {
    // Only ASCII letters are folded, so accented letters must match exactly.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

Roster::Recipient Roster::find_recipient(const std::string& name) const {
  std::vector<std::uint32_t> exact;
  std::vector<std::uint32_t> folded;
  const std::string lowered = lower_case(name);
  for (const auto& [id, user] : users_) {
    if (!user.online || !named(user.name)) continue;
    if (user.name == name) exact.push_back(id);
    if (lower_case(user.name) == lowered) folded.push_back(id);
  }
  // An exact match wins over a folded one. With "Bob" and "bob" both online, "Bob" finds one user,
  // while "BOB" matches both by folding and is refused with their ids.
  const auto& matches = !exact.empty() ? exact : folded;
  if (matches.size() == 1) return {matches.front(), std::string()};
  if (matches.empty()) return {std::nullopt, "nobody named " + printable(name) + " is here (try /who); not sent"};
  std::string ids;
  for (const auto id : matches) ids += (ids.empty() ? "#" : ", #") + std::to_string(id);
  return {std::nullopt, std::to_string(matches.size()) + " users are named " + printable(name) + " (" + ids +
                            "); say /to ID TEXT; not sent"};
}

std::string Roster::present_line(const std::string& lead, std::uint32_t own_id) const {
  std::string line = "* " + lead + ":";
  std::size_t listed = 0;
  std::size_t unlisted = 0;
  bool others = false;
  for (const auto& [id, user] : users_) {
    if (!user.online || !named(user.name)) continue;
    // Set before the limit is checked, so users who are only counted still rule out "nobody else".
    // With 52 users present, 50 are named and the line ends in "and 2 more".
    others = others || id != own_id;
    if (listed == max_listed_users) {
      ++unlisted;
      continue;
    }
    line += std::string(listed == 0 ? " " : ", ") + printable(user.name) + " (#" + std::to_string(id) +
            (id == own_id ? ", you)" : ")");
    ++listed;
  }
  if (unlisted > 0) line += " and " + std::to_string(unlisted) + " more";
  if (!others) line += listed == 0 ? " nobody else" : "; nobody else";
  return line;
}

}  // namespace tools
