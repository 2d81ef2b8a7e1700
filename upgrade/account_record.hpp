#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "game/account_store_state.hpp"
#include "upgrade/record_codec.hpp"

namespace upgrade {

// The account store's records, each field once: what the state carries of
// the store, in this order.

template <>
struct Fields<game::AccountStoreState::Property> {
  static constexpr const char* name = "property";
  template <class R, class V>
  static void visit(R& r, V& v) {
    v.field("key", r.key);
    v.field("revision", r.revision);
    v.field("value", r.value);
  }
  static bool acceptable(const game::AccountStoreState::Property&) { return true; }
};

template <>
struct Fields<game::AccountStoreState::Account> {
  static constexpr const char* name = "account";
  template <class R, class V>
  static void visit(R& r, V& v) {
    v.field("id", r.id);
    v.field("properties", r.properties);
  }
  static bool acceptable(const game::AccountStoreState::Account&) { return true; }
};

template <>
struct Fields<game::AccountStoreState::Unannounced> {
  static constexpr const char* name = "unannounced";
  template <class R, class V>
  static void visit(R& r, V& v) {
    v.field("id", r.id);
    v.field("owed", r.owed);
  }
  static bool acceptable(const game::AccountStoreState::Unannounced&) { return true; }
};

template <>
struct Fields<game::AccountStoreState::Offline> {
  static constexpr const char* name = "offline";
  template <class R, class V>
  static void visit(R& r, V& v) {
    v.field("sequence", r.sequence);
    v.field("id", r.id);
  }
  static bool acceptable(const game::AccountStoreState::Offline&) { return true; }
};

template <>
struct Fields<game::AccountStoreState::Purge> {
  static constexpr const char* name = "purge";
  template <class R, class V>
  static void visit(R& r, V& v) {
    v.field("left_ms", r.left_ms);
    v.field("id", r.id);
  }
  static bool acceptable(const game::AccountStoreState::Purge&) { return true; }
};

template <>
struct Fields<game::AccountStoreState> {
  static constexpr const char* name = "account store";
  template <class R, class V>
  static void visit(R& r, V& v) {
    v.field("last_id", r.last_id);
    v.field("offline_sequence", r.offline_sequence);
    v.field("accounts", r.accounts);
    v.field("unannounced", r.unannounced);
    v.field("offline_order", r.offline_order);
    v.field("purges", r.purges);
  }
  static bool acceptable(const game::AccountStoreState&) { return true; }
};

/// The store's bytes in the current state format, as the state carries them.
std::string encode_account_store(const game::AccountStoreState& state);
/// The store of encode_account_store's bytes in `format` (or of format 1's
/// AccountStore export); nothing for bytes that do not decode to their end
/// exactly.
std::optional<game::AccountStoreState> read_account_store(std::string_view bytes, std::uint32_t format);

}  // namespace upgrade
