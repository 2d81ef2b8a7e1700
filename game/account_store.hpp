#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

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

/// The 20-character trip code of a secret.
std::string trip_code(const std::string& secret);

/// The in-memory directory of users: ids from 1 upward, never reused; each
/// account a map of properties with the revision at which each last changed.
/// Thread-safe: the network thread changes it while its purge worker removes
/// accounts of users who stayed offline.
class AccountStore {
public:
  /// `path` is kept for compatibility and never opened. `purge_delay` is how
  /// long after schedule_purge an offline account is removed.
  explicit AccountStore(const std::string& path,
                        std::chrono::milliseconds purge_delay = default_purge_delay);
  /// Stops and joins the purge worker; pending purges are dropped.
  ~AccountStore();
  AccountStore(const AccountStore&) = delete;
  AccountStore& operator=(const AccountStore&) = delete;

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
  /// The UserData body: id, current revision, entries newer than `since`.
  std::string updates_since(std::uint32_t id, std::uint32_t since) const;
  std::vector<std::uint32_t> user_ids() const;

  /// Removes the account after the purge delay unless it is online again then.
  void schedule_purge(std::uint32_t id);

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace game
