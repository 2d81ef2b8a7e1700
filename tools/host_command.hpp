#pragma once

#include <string>
#include <vector>

namespace tools {

/// Runs `command` as a hosted server would be run by its game client: creates
/// the object `object_name`, starts the command, and removes the object as
/// soon as the command ends or SIGINT/SIGTERM comes (the signal is passed on
/// to the command, which is then waited for). Returns the command's exit
/// status, 128 + N when it was ended by signal N, 127 when it could not be
/// started. Throws std::runtime_error when the object can't be created.
int run_hosted(const std::vector<std::string>& command, const std::string& object_name);

}  // namespace tools
