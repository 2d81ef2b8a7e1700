#pragma once

#include <string>

namespace tools {

/// The named shared-memory object a hosting game client holds while it
/// lives: created by the constructor, removed by remove() or the destructor.
class HostingObject {
public:
  /// Creates the object `name`. Throws std::runtime_error when it already
  /// exists (another host holds it, or one that was killed left it behind)
  /// or can't be created.
  explicit HostingObject(const std::string& name);
  /// Removes the object if this instance still owns it.
  ~HostingObject();
  HostingObject(const HostingObject&) = delete;
  HostingObject& operator=(const HostingObject&) = delete;

  /// Removes the object now; later calls do nothing.
  void remove() noexcept;

private:
  std::string name_;
  bool owned_ = false;
};

}  // namespace tools
