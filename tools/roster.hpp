#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "client/messages.hpp"

namespace tools {

/// What the chat tool knows of the other users: the newest revision it holds
/// of each, their names and online flags, learnt from Revision and UserData.
class Roster {
public:
  /// The revision to ask with when `revision` of `id` is newer than what is
  /// held; nothing when it is already known.
  std::optional<std::uint32_t> wanted(std::uint32_t id, std::uint32_t revision) const;

  /// Takes in one UserData answer and returns the lines to show for it:
  /// an arrival, a departure or a change of name (the tool's own user's as
  /// well, so a rename is seen to take effect). A user still under the
  /// server's placeholder name "???" (registered, not yet joined) arrives
  /// when it gets its name, not before.
  std::vector<std::string> update(const ombrelin::client::UserDataMessage& data);

  /// A Revision of `id` came: the user exists, though its data may not have come yet.
  void announce(std::uint32_t id) { announced_.insert(id); }

  /// True once the data of every user whose Revision came has come too.
  bool knows_every_announced() const;

  /// True once a name of `id` has come.
  bool has_name(std::uint32_t id) const;

  /// Why a private line to `id` would reach nobody: the user is not known
  /// (the server drops a line to an id without a session in silence) or is
  /// offline. Nothing when it is online, or announced and its data still on the way.
  std::optional<std::string> unreachable(std::uint32_t id) const;

  /// The name to show for `id`: its name and "#id", or "#id" alone while unknown.
  std::string name_of(std::uint32_t id) const;

  /// The user a private line to `name` goes to: the one online user of
  /// exactly that name, else the one whose name differs only in case.
  /// Otherwise why none is chosen, as a line to show ("nobody named X is
  /// here", or the ids to choose from when several share the name).
  struct Recipient {
    std::optional<std::uint32_t> id;
    std::string problem;
  };
  Recipient find_recipient(const std::string& name) const;

  /// "LEAD: NAME (#ID), ..." of every online user with a name of its own, in id order,
  /// `own_id` marked as "you"; at most max_listed_users of them, the rest
  /// counted. "LEAD: nobody else" when only `own_id` is there.
  std::string present_line(const std::string& lead, std::uint32_t own_id) const;

  /// How many users present_line names before it only counts the rest.
  static constexpr std::size_t max_listed_users = 50;

private:
  struct User {
    std::uint32_t revision = 0;
    std::string name;
    bool online = false;
  };
  std::map<std::uint32_t, User> users_;
  std::set<std::uint32_t> announced_;
};

}  // namespace tools
