#include "network/frame_reader.hpp"

namespace network {

namespace {

/// A held piece longer than this is given back to the allocator once its
/// frame is complete, so an idle session keeps no buffer from a past burst.
constexpr std::size_t kept_hold_capacity_bytes = 512;

}  // namespace

bool FrameReader::hold(std::string_view rest) {
  if (held_.size() + rest.size() >= max_frame_bytes_) return false;
  if (held_.empty() && held_.capacity() > kept_hold_capacity_bytes && rest.size() <= kept_hold_capacity_bytes) {
    std::string().swap(held_);
  }
  held_.append(rest.data(), rest.size());
  return true;
}

void FrameReader::keep(std::string_view rest) {
  stopped_ = true;
  kept_.append(rest.data(), rest.size());
}

}  // namespace network
