#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace game {

/// The account store as one process image hands it to the next: every
/// account with its properties, the id counter, which accounts are
/// unannounced, the order in which offline ones give way, and every pending
/// purge with the time it still has to wait (due times of the steady clock
/// mean nothing to another image). Its bytes in the state are
/// upgrade/account_record's.
struct AccountStoreState {
  /// One property: its key, the account revision at which it last changed
  /// and its value in the body encoding.
  struct Property {
    std::int32_t key = 0;
    std::int32_t revision = 0;
    std::string value;
  };
  struct Account {
    std::uint32_t id = 0;
    std::vector<Property> properties;
  };
  /// An unannounced account, and whether a Revision is owed for it.
  struct Unannounced {
    std::uint32_t id = 0;
    bool owed = false;
  };
  /// An offline account and its place in the order of giving way.
  struct Offline {
    std::uint64_t sequence = 0;
    std::uint32_t id = 0;
  };
  struct Purge {
    std::int64_t left_ms = 0;
    std::uint32_t id = 0;
  };

  std::uint32_t last_id = 0;
  std::uint64_t offline_sequence = 0;
  /// In id order.
  std::vector<Account> accounts;
  std::vector<Unannounced> unannounced;
  std::vector<Offline> offline_order;
  std::vector<Purge> purges;
};

}  // namespace game
