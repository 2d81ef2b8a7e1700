#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "game/account_store_state.hpp"
#include "protocol/protocol.hpp"

namespace game {

/// Property keys of an account.
namespace property = ombrelin::protocol::property;
using ombrelin::protocol::max_free_text_bytes;
using ombrelin::protocol::max_name_bytes;
using ombrelin::protocol::max_trip_secret_bytes;
using ombrelin::protocol::trip_code_chars;

/// How long an account outlives its user's logout.
constexpr std::chrono::milliseconds default_purge_delay{30 * 60 * 1000};
/// Accounts the store keeps at most, in accounts. At this bound a new account
/// takes the place of the one offline the longest; accounts online are never
/// removed for it (there are at most as many as connections). Each costs
/// about a kilobyte and one Revision in every Join answer, so this bounds the
/// memory and the Join answers that reconnecting clients can make grow, far
/// above what the players of a full room leave behind in a purge delay.
constexpr std::size_t default_max_accounts = 20000;

/// The 20-character trip code of a secret.
std::string trip_code(const std::string& secret);

/// The in-memory directory of users: ids from 1 upward, never reused; each
/// account a map of properties with the revision at which each last changed.
/// An account is unannounced from its creation until announce or announce_all
/// says that its id went to another client; one that never was can be
/// discarded without anybody noticing. Thread-safe: the network thread
/// changes it while its purge worker removes accounts of users who stayed
/// offline.
class AccountStore {
public:
  /// `path` is kept for compatibility and never opened. `purge_delay` is how
  /// long after schedule_purge an offline account is removed; `max_accounts`
  /// how many accounts create_account keeps at most (see default_max_accounts).
  explicit AccountStore(const std::string& path,
                        std::chrono::milliseconds purge_delay = default_purge_delay,
                        std::size_t max_accounts = default_max_accounts);
  /// Stops and joins the purge worker; pending purges are dropped.
  ~AccountStore();
  AccountStore(const AccountStore&) = delete;
  AccountStore& operator=(const AccountStore&) = delete;

  /// A new unannounced account. At max_accounts, the account that went offline
  /// (set_offline) the longest ago is removed first; when every account is
  /// online, none is removed and the store grows past the bound.
  std::uint32_t create_account(const std::string& public_key);
  void set_online(std::uint32_t id);
  void set_offline(std::uint32_t id);
  void set_udp_port(std::uint32_t id, std::uint16_t port);
  void set_address(std::uint32_t id, const std::string& text);
  void set_name(std::uint32_t id, const std::string& text);
  void set_trip(std::uint32_t id, const std::string& secret);
  void set_free_text(std::uint32_t id, const std::string& text);
  /// Applies the property assignments of a Join body.
  void apply_update(std::uint32_t id, const std::string& body);

  std::int32_t revision(std::uint32_t id) const;
  std::string public_key(std::uint32_t id) const;
  /// The text held in property 240 (the address the user came from); empty if missing.
  std::string address(std::uint32_t id) const;
  /// The account's name (property 163); empty for an id without an account.
  std::string name(std::uint32_t id) const;
  /// How many accounts the store holds now.
  std::size_t account_count() const;
  /// The UserData body: id, current revision, entries newer than `since`.
  std::string updates_since(std::uint32_t id, std::uint32_t since) const;
  std::vector<std::uint32_t> user_ids() const;

  /// Removes the account after the purge delay unless it is online again then.
  void schedule_purge(std::uint32_t id);
  /// Purges waiting for their time. Those of accounts removed meanwhile are
  /// dropped once they are twice the bound on accounts, so that the queue, too,
  /// stays within a multiple of the bound.
  std::size_t pending_purges() const;

  /// The account's id has gone, or is about to go, to a client other than
  /// its own; false for an id without an account.
  bool announced(std::uint32_t id) const;
  /// True when the account is unannounced: the Revision of a change is then
  /// owed to the others until it is announced, and not to be broadcast now
  /// (its own session, which holds the id, is still told at once).
  bool hold_revision_if_unannounced(std::uint32_t id);
  /// Marks the account announced; true when a Revision was held for it
  /// (hold_revision_if_unannounced) and is now to be sent.
  bool announce(std::uint32_t id);
  /// Marks every account announced (a Join answer lists them all); the ids
  /// of those for which a Revision was held, ascending.
  std::vector<std::uint32_t> announce_all();
  /// Removes the account at once and gives true if it was never announced;
  /// otherwise changes nothing and gives false.
  bool discard_if_unannounced(std::uint32_t id);

  /// The store as another process image takes it over (AccountStoreState).
  AccountStoreState export_state() const;
  /// Replaces everything with what export_state() gave (purges due after
  /// what they had left then, at most a year); of properties with one key,
  /// the first is kept.
  void restore_state(AccountStoreState state);
  /// The ids of the accounts whose online flag is set, ascending.
  std::vector<std::uint32_t> online_ids() const;

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace game
