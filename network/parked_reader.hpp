#pragma once

namespace network {

/// What waits in a HandshakeGate's line: a session in its handshake whose
/// read found the gate's budget spent.
class ParkedReader {
public:
  /// Runs the read that was parked, charged to the gate's budget.
  virtual void read_parked() = 0;

protected:
  ParkedReader() = default;
  ~ParkedReader() = default;
  ParkedReader(const ParkedReader&) = delete;
  ParkedReader& operator=(const ParkedReader&) = delete;
};

}  // namespace network
