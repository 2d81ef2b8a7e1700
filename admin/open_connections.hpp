#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>

namespace admin {

/// The open connections of a listener in the order they were accepted, held
/// weakly: each lives by its own handlers and drops out once closed.
/// `Connection` has open() and close(). On the loop thread.
template <typename Connection>
class OpenConnections {
public:
  /// The open ones, oldest first; the closed are forgotten.
  std::vector<std::shared_ptr<Connection>> open() {
    std::vector<std::shared_ptr<Connection>> live;
    connections_.erase(std::remove_if(connections_.begin(), connections_.end(),
                                      [&](const auto& weak) {
                                        auto connection = weak.lock();
                                        if (!connection || !connection->open()) return true;
                                        live.push_back(std::move(connection));
                                        return false;
                                      }),
                       connections_.end());
    return live;
  }

  /// How many are open.
  std::size_t count() const {
    return static_cast<std::size_t>(std::count_if(connections_.begin(), connections_.end(), [](const auto& weak) {
      const auto connection = weak.lock();
      return connection && connection->open();
    }));
  }

  void add(const std::shared_ptr<Connection>& connection) { connections_.push_back(connection); }

  /// Closes every one (the listener's end).
  void close_all() {
    for (const auto& weak : connections_) {
      if (const auto connection = weak.lock()) connection->close();
    }
  }

private:
  std::vector<std::weak_ptr<Connection>> connections_;
};

}  // namespace admin
