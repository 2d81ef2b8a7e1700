#include "network/admission_give_way.hpp"

#include <utility>

namespace network {

GiveWayChooser::GiveWayChooser(std::string newcomer, std::int64_t now_ms, std::int64_t login_start_ms)
    : newcomer_(std::move(newcomer)), now_ms_(now_ms), login_start_ms_(login_start_ms) {}

void GiveWayChooser::add(std::size_t slot, const Occupant& occupant) {
  Holder& holder = holders_[occupant.address];
  ++holder.held;
  if (occupant.registered || !occupant.open) return;
  if (!holder.oldest_unregistered) holder.oldest_unregistered = slot;
  if (occupant.login_sent) return;
  if (!holder.oldest_without_login) holder.oldest_without_login = slot;
  if (!late_ && now_ms_ - occupant.admitted_ms >= login_start_ms_) late_ = slot;
}

std::optional<std::size_t> GiveWayChooser::choice() const {
  if (late_) return late_;
  const auto own = holders_.find(newcomer_);
  const int newcomer_held = own == holders_.end() ? 0 : own->second.held;
  const Holder* most = nullptr;
  for (const auto& [address, holder] : holders_) {
    if (address == newcomer_ || !holder.oldest_unregistered) continue;
    if (holder.held < newcomer_held + give_way_margin) continue;
    // Ties go to the address whose candidate came first, so the choice does
    // not depend on the table's order.
    if (most == nullptr || holder.held > most->held ||
        (holder.held == most->held && *holder.oldest_unregistered < *most->oldest_unregistered)) {
      most = &holder;
    }
  }
  if (most == nullptr) return std::nullopt;
  return most->oldest_without_login ? most->oldest_without_login : most->oldest_unregistered;
}

}  // namespace network
