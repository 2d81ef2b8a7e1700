#pragma once

#include <string>

namespace base {

/// This build's version: the project's, followed by the suffix that the
/// build set (CMake's OMBRELIN_VERSION_SUFFIX), so that two builds of one
/// source can be told apart, as an upgrade from one to the other needs.
std::string build_version();

}  // namespace base
