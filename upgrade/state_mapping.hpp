#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace upgrade {

/// The bytes of the room's state file, as the image that takes the room over
/// reads them: the sealed memory file mapped read-only in place (no copy of
/// megabytes while the room does not serve), or, for a file that is not
/// sealed against shrinking (whose pages could vanish under a mapping), its
/// bytes read into memory of this process, wiped when the mapping goes.
class StateMapping {
public:
  /// The file at `descriptor`, which is closed; nothing (with the reason in
  /// `error`) when it can be neither mapped nor read, or is over `max_bytes`.
  static std::optional<StateMapping> open(int descriptor, std::uint64_t max_bytes, std::string& error);

  StateMapping(StateMapping&& other) noexcept;
  StateMapping& operator=(StateMapping&& other) noexcept;
  StateMapping(const StateMapping&) = delete;
  StateMapping& operator=(const StateMapping&) = delete;
  ~StateMapping();

  /// The whole file.
  std::string_view bytes() const;
  /// Whether the file is mapped rather than read.
  bool mapped() const { return address_ != nullptr; }

private:
  StateMapping() = default;
  void release();

  void* address_ = nullptr;
  std::size_t size_ = 0;
  std::string copy_;
};

}  // namespace upgrade
