#include "base/shared_memory_probe.hpp"

#include <boost/interprocess/shared_memory_object.hpp>

namespace base {

bool shared_memory_object_exists(const std::string& name) noexcept {
  namespace ipc = boost::interprocess;
  try {
    // The object closes its descriptor when it goes out of scope; only the
    // success of the open counts.
    ipc::shared_memory_object object(ipc::open_only, name.c_str(), ipc::read_only);
    return true;
  } catch (...) {
    return false;
  }
}

bool probe_client() noexcept { return shared_memory_object_exists(hosting_client_object_name); }

}  // namespace base
