#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "network/frame.hpp"

namespace network {

/// Cuts an inbound byte stream into raw frames (the bytes between two 0x7E,
/// still stuffed) and keeps the unterminated rest for the next read. Frames
/// that lie wholly inside one read are handed out as views into that read, so
/// only the piece of a frame that spans reads is ever copied. A handler that
/// stops it (a session that waits for an answer made elsewhere) leaves the
/// rest of that read with it, to be handed out by resume() from where it stopped.
class FrameReader {
public:
  enum class Outcome {
    /// Every terminated frame was handed out; the rest is held.
    done,
    /// The frame handler asked to stop; what followed is kept for resume().
    stopped,
    /// A frame reached the bound without its terminator; nothing from it on was handed out.
    overlong,
  };

  /// A raw frame of `max_frame_bytes` bytes or more is overlong, whether or
  /// not its terminator follows.
  explicit FrameReader(std::size_t max_frame_bytes) : max_frame_bytes_(max_frame_bytes) {}

  /// Hands each frame completed by `bytes` to `on_frame(std::string_view)`, in
  /// order; when `on_frame` returns false, everything after that frame is
  /// kept and resume() hands it out. The views are valid only during the
  /// call. While something is kept, `bytes` is kept after it and nothing is
  /// handed out (stopped).
  template <typename OnFrame>
  Outcome feed(std::string_view bytes, OnFrame&& on_frame);
  /// Hands out what a stop kept, as feed() would have; done when nothing was kept.
  template <typename OnFrame>
  Outcome resume(OnFrame&& on_frame);

  /// True from a stop until resume() has handed out everything kept.
  bool stopped() const { return stopped_; }
  /// Bytes held from a frame that has not been terminated yet.
  std::size_t held_bytes() const { return held_.size(); }
  /// Those bytes themselves.
  std::string_view held() const { return held_; }
  /// Bytes kept by a stop, unread.
  std::size_t kept_bytes() const { return kept_.size(); }

private:
  template <typename OnFrame>
  Outcome scan(std::string_view bytes, OnFrame& on_frame);
  /// Keeps `rest` (no terminator in it) after what is held; false when that reaches the bound.
  bool hold(std::string_view rest);
  /// Keeps what follows a stop.
  void keep(std::string_view rest);

  std::size_t max_frame_bytes_;
  // The start of a frame whose terminator has not come yet.
  std::string held_;
  // What came after the frame that stopped the handler; handed out by resume().
  std::string kept_;
  bool stopped_ = false;
};

template <typename OnFrame>
FrameReader::Outcome FrameReader::feed(std::string_view bytes, OnFrame&& on_frame) {
  if (stopped_) {
    keep(bytes);
    return Outcome::stopped;
  }
  return scan(bytes, on_frame);
}

template <typename OnFrame>
FrameReader::Outcome FrameReader::resume(OnFrame&& on_frame) {
  if (!stopped_) return Outcome::done;
  stopped_ = false;
  // Taken out first: a second stop keeps its rest, which lies in these bytes.
  std::string rest;
  rest.swap(kept_);
  return scan(rest, on_frame);
}

template <typename OnFrame>
FrameReader::Outcome FrameReader::scan(std::string_view bytes, OnFrame& on_frame) {
  std::size_t begin = 0;
  if (!held_.empty()) {
    const auto end = bytes.find(frame_terminator);
    if (end == std::string_view::npos) return hold(bytes) ? Outcome::done : Outcome::overlong;
    if (held_.size() + end >= max_frame_bytes_) return Outcome::overlong;
    held_.append(bytes.data(), end);
    const bool go_on = on_frame(std::string_view(held_));
    held_.clear();
    if (!go_on) {
      keep(bytes.substr(end + 1));
      return Outcome::stopped;
    }
    begin = end + 1;
  }
  for (;;) {
    const auto end = bytes.find(frame_terminator, begin);
    if (end == std::string_view::npos) break;
    if (end - begin >= max_frame_bytes_) return Outcome::overlong;
    if (!on_frame(bytes.substr(begin, end - begin))) {
      keep(bytes.substr(end + 1));
      return Outcome::stopped;
    }
    begin = end + 1;
  }
  return hold(bytes.substr(begin)) ? Outcome::done : Outcome::overlong;
}

}  // namespace network
