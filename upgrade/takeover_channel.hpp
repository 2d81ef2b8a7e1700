#pragma once

#include <string>

namespace upgrade {

/// The lines on the channel between the image that hands the room over and
/// the one that takes it: the new image says `ready_line` once the whole
/// room is restored (or `refuse_prefix` and why it can't take it), and
/// serves once it reads `go_line`. Each line ends with '\n'.
constexpr const char* ready_line = "ready";
constexpr const char* refuse_prefix = "refuse ";
constexpr const char* go_line = "go";
/// The longest line either side reads: a refusal's reason is cut to fit.
constexpr std::size_t max_channel_line_bytes = 4096;
/// A test-only variable: "exit-before-confirm" makes an image that restored
/// the room exit instead of confirming, "hang-before-confirm" makes it wait
/// forever instead. Read only by an image that takes a room over; inert
/// otherwise, and in every other value.
constexpr const char* test_fault_variable = "OMBRELIN_TEST_UPGRADE_FAULT";

/// The new image's end of the channel: it confirms that it has restored the
/// room, without having touched a player's socket, and waits for the go of
/// the image before before it serves; or it refuses the room, which the
/// image before then serves on.
class TakeoverChannel {
public:
  /// What came back for a confirmation.
  enum class Answer {
    /// The image before is gone from the room: serve.
    go,
    /// The channel closed without a go: the image before ended (it closes
    /// the channel only by ending, or after it killed this one), so nobody
    /// else serves the room: serve.
    closed_without_go,
  };

  /// Takes `descriptor` (closed when this goes).
  explicit TakeoverChannel(int descriptor);
  ~TakeoverChannel();
  TakeoverChannel(const TakeoverChannel&) = delete;
  TakeoverChannel& operator=(const TakeoverChannel&) = delete;

  /// Joins the process group of the image before (so that what stopped it
  /// as a group stops this one too), says the room is restored and waits,
  /// blocking, for the go. test_fault_variable acts here.
  Answer confirm();
  /// Says why this image can't take the room over; the image before serves on.
  void refuse(const std::string& why);

private:
  int descriptor_;
};

}  // namespace upgrade
