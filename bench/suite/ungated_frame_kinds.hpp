#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace bench {

/// One kind of frame that a peer which never logged in may stream.
struct UngatedFrameKind {
  /// For the table: "empty frames (bare 7E)".
  std::string name;
  /// One or more whole frames, stuffed and terminated.
  std::string frames;
  /// Whether the server can decode it into a command (a plain Move), or
  /// whether it never reaches the command handler (empty, bad LZ4, F1 with no key).
  bool decodes = false;
};

/// The frames of a kind are this long, terminator included, where the kind lets them be.
constexpr std::size_t long_ungated_frame_bytes = 1024;

/// Empty frames, a bad LZ4 block, F1 frames no session key opens, a plain Move.
std::vector<UngatedFrameKind> ungated_frame_kinds();

/// Whole frames of `kind` repeated to at most `bytes` (at least one frame).
std::string ungated_chunk(const UngatedFrameKind& kind, std::size_t bytes);

}  // namespace bench
