#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.hpp"

namespace test_support {

/// Starts the server binary `binary` with `arguments` in `directory`, its
/// standard output and error to `output_path`. Throws std::runtime_error, as
/// ChildProcess does, when it can't be started.
std::unique_ptr<ChildProcess> start_server(const std::string& binary, const std::string& directory,
                                           const std::string& output_path,
                                           const std::vector<std::string>& arguments = {});

/// Waits until the server on 127.0.0.1:`port` answers a status query;
/// false when `timeout` passes first.
bool wait_until_answers(std::uint16_t port, std::chrono::milliseconds timeout);

}  // namespace test_support
