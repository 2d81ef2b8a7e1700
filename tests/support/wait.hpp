#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace test_support {

/// How often wait_until looks again unless told otherwise.
constexpr std::chrono::milliseconds default_poll_interval{10};

/// Looks at `condition` every `poll_interval` until it holds or `timeout`
/// has passed; whether it held. It is looked at once more at the deadline,
/// so a condition that came true while sleeping is not missed.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
                std::chrono::milliseconds poll_interval = default_poll_interval);

/// The whole text of a file (what a child process wrote), empty when it can't be read.
std::string read_text_file(const std::string& path);

}  // namespace test_support
