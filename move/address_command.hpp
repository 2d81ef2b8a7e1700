#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "move/ip_prefix.hpp"

namespace move {

/// The operator's own way of moving the address (keepalived, a cloud
/// provider's floating address): a program run with an argument list, no
/// shell, once to release the address and once to take it. In each
/// argument "{action}" becomes "release" or "take", "{address}" the address,
/// "{prefix}" ADDRESS/LENGTH and "{interface}" the interface's name; the same
/// values are in its environment as OMBRELIN_MOVE_ACTION, _ADDRESS, _PREFIX
/// and _INTERFACE. It must end within the timeout or it is killed, with
/// whatever it started in its process group.
class AddressCommand {
public:
  /// What one run gave.
  struct Outcome {
    /// Exited with status 0 within the time.
    bool succeeded = false;
    /// "exit status 3", "killed after 2000 ms", "could not start: ..." and
    /// what the program printed (at most max_output_bytes of it).
    std::string detail;
  };

  /// What a run keeps of the program's output.
  static constexpr std::size_t max_output_bytes = 4096;

  /// `argv[0]` is the program's path. Throws std::invalid_argument when argv is empty.
  AddressCommand(std::vector<std::string> argv, std::chrono::milliseconds timeout);

  /// Runs the command for `action` ("release" or "take") and waits at most
  /// the timeout for it.
  Outcome run(const std::string& action, const IpPrefix& prefix, const std::string& interface_name) const;

private:
  std::vector<std::string> argv_;
  std::chrono::milliseconds timeout_;
};

}  // namespace move
