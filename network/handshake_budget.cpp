#include "network/handshake_budget.hpp"

#include <algorithm>

namespace network {

HandshakeBudget::HandshakeBudget(std::int64_t budget_us, std::int64_t window_us)
    : budget_us_(budget_us), window_us_(std::max<std::int64_t>(window_us, 1)) {}

bool HandshakeBudget::allows(std::int64_t now_us) const {
  return !players_about(now_us) || window_over(now_us) || spent_us_ < budget_us_;
}

std::int64_t HandshakeBudget::wait_us(std::int64_t now_us) const {
  if (allows(now_us)) return 0;
  return window_start_us_ + window_us_ - now_us;
}

void HandshakeBudget::charge(std::int64_t start_us, std::int64_t end_us) {
  if (window_over(start_us)) {
    started_ = true;
    window_start_us_ = start_us;
    spent_us_ = 0;
  }
  // A clock that went back charges nothing rather than giving time back.
  spent_us_ += std::max<std::int64_t>(end_us - start_us, 0);
}

}  // namespace network
