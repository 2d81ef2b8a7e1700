#pragma once

#include <cstdint>

namespace network {

/// Loop time that connections still in their handshake may take while
/// players in the game are about (one of them was read from within the last
/// `player_memory_us`): at most `budget_us` in a window of `window_us`. With
/// no player about there is nobody to keep waiting, and handshakes take
/// whatever the loop has. A window starts with the first
/// work charged after the previous one ended, so an idle loop never owes
/// anything. Work that began within the budget runs to its end; what it
/// took past the budget is charged too and closes the window to more.
class HandshakeBudget {
public:
  static constexpr std::int64_t default_budget_us = 2000;
  static constexpr std::int64_t default_window_us = 4000;
  static constexpr std::int64_t player_memory_us = 1'000'000;

  explicit HandshakeBudget(std::int64_t budget_us = default_budget_us, std::int64_t window_us = default_window_us);

  /// A player in the game was read from at `now_us`.
  void note_player(std::int64_t now_us) {
    player_seen_ = true;
    player_us_ = now_us;
  }

  /// True when work may start at `now_us`.
  bool allows(std::int64_t now_us) const;
  /// Microseconds from `now_us` until work may start again; 0 when it may now.
  std::int64_t wait_us(std::int64_t now_us) const;
  /// Counts work that ran from `start_us` to `end_us`.
  void charge(std::int64_t start_us, std::int64_t end_us);

private:
  bool window_over(std::int64_t now_us) const { return !started_ || now_us - window_start_us_ >= window_us_; }
  bool players_about(std::int64_t now_us) const { return player_seen_ && now_us - player_us_ < player_memory_us; }

  std::int64_t budget_us_;
  std::int64_t window_us_;
  bool started_ = false;
  std::int64_t window_start_us_ = 0;
  std::int64_t spent_us_ = 0;
  bool player_seen_ = false;
  std::int64_t player_us_ = 0;
};

}  // namespace network
