#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "network/frame.hpp"

namespace network {

/// Cuts an inbound byte stream into raw frames (the bytes between two 0x7E,
/// still stuffed) and keeps the unterminated rest for the next read. Frames
/// that lie wholly inside one read are handed out as views into that read, so
/// only the piece of a frame that spans reads is ever copied.
class FrameReader {
public:
  enum class Outcome {
    /// Every terminated frame was handed out; the rest is held.
    done,
    /// The frame handler asked to stop; what followed was not looked at.
    stopped,
    /// A frame reached the bound without its terminator; nothing from it on was handed out.
    overlong,
  };

  /// A raw frame of `max_frame_bytes` bytes or more is overlong, whether or
  /// not its terminator follows.
  explicit FrameReader(std::size_t max_frame_bytes) : max_frame_bytes_(max_frame_bytes) {}

  /// Hands each frame completed by `bytes` to `on_frame(std::string_view)`, in
  /// order; `on_frame` returns false to stop. The views are valid only
  /// during the call.
  template <typename OnFrame>
  Outcome feed(std::string_view bytes, OnFrame&& on_frame);

  /// Bytes held from a frame that has not been terminated yet.
  std::size_t held_bytes() const { return held_.size(); }

private:
  /// Keeps `rest` (no terminator in it) after what is held; false when that reaches the bound.
  bool hold(std::string_view rest);

  std::size_t max_frame_bytes_;
  std::string held_;
};

template <typename OnFrame>
FrameReader::Outcome FrameReader::feed(std::string_view bytes, OnFrame&& on_frame) {
  std::size_t begin = 0;
  if (!held_.empty()) {
    const auto end = bytes.find(frame_terminator);
    if (end == std::string_view::npos) return hold(bytes) ? Outcome::done : Outcome::overlong;
    if (held_.size() + end >= max_frame_bytes_) return Outcome::overlong;
    held_.append(bytes.data(), end);
    const bool go_on = on_frame(std::string_view(held_));
    held_.clear();
    if (!go_on) return Outcome::stopped;
    begin = end + 1;
  }
  for (;;) {
    const auto end = bytes.find(frame_terminator, begin);
    if (end == std::string_view::npos) break;
    if (end - begin >= max_frame_bytes_) return Outcome::overlong;
    if (!on_frame(bytes.substr(begin, end - begin))) return Outcome::stopped;
    begin = end + 1;
  }
  return hold(bytes.substr(begin)) ? Outcome::done : Outcome::overlong;
}

}  // namespace network
