#pragma once

#include <string>
#include <vector>

namespace test_support {

/// The path of the system program `name` (`ip`, `nft`): on PATH or in the
/// directories where Debian puts them; empty when there is none.
std::string find_system_program(const std::string& name);

/// Runs `program` with `arguments` and waits for it; its exit status (-1:
/// it could not be run or did not exit), what it printed on either stream in
/// `output` (at most 64 KiB of it).
int run_system_command(const std::string& program, const std::vector<std::string>& arguments, std::string& output);

}  // namespace test_support
