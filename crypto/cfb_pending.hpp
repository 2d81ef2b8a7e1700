#pragma once

#include <cstddef>

namespace crypto {

/// What a stream needs of the batch that holds bytes of it not run yet (a
/// CfbBatch): the batch knows its streams, and a stream knows only this.
class CfbPending {
public:
  /// Runs everything the batch holds, the stream's bytes with the others'.
  virtual void run() = 0;
  /// The stream of the batch's entry `entry` is being destroyed: its bytes are left alone.
  virtual void forget(std::size_t entry) = 0;

protected:
  CfbPending() = default;
  ~CfbPending() = default;
  CfbPending(const CfbPending&) = delete;
  CfbPending& operator=(const CfbPending&) = delete;
};

}  // namespace crypto
