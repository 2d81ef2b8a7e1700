#include "base/build_version.hpp"

#ifndef OMBRELIN_PROJECT_VERSION
#define OMBRELIN_PROJECT_VERSION "0.2.0"
#endif
#ifndef OMBRELIN_VERSION_SUFFIX
#define OMBRELIN_VERSION_SUFFIX ""
#endif

namespace base {

std::string build_version() { return std::string(OMBRELIN_PROJECT_VERSION) + OMBRELIN_VERSION_SUFFIX; }

}  // namespace base
