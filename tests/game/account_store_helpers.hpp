#pragma once

// What the account store's tests share: bytes written out, hex, a bounded
// poll, whether an id is listed, a short purge delay.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <thread>

#include "game/account_store.hpp"

namespace account_store_test {

using game::AccountStore;
using namespace std::chrono_literals;

inline std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

inline std::string hex(const std::string& data) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : data) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0x0F]);
  }
  return out;
}

// Polls `condition` until it holds or `timeout` passes.
template <typename Condition>
inline bool eventually(Condition condition, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return condition();
}

inline bool listed(const AccountStore& store, std::uint32_t id) {
  for (auto u : store.user_ids()) {
    if (u == id) return true;
  }
  return false;
}

constexpr auto short_purge_delay = 30ms;

}  // namespace account_store_test
