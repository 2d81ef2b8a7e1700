#include "tools/hosting_object.hpp"

#include <stdexcept>

#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

namespace tools {

HostingObject::HostingObject(const std::string& name) : name_(name) {
  namespace ipc = boost::interprocess;
  try {
    // The server only asks whether the name opens, so the object stays empty
    // and its descriptor need not be kept.
    ipc::shared_memory_object object(ipc::create_only, name_.c_str(), ipc::read_write);
  } catch (const ipc::interprocess_exception& error) {
    if (error.get_error_code() == ipc::already_exists_error) {
      throw std::runtime_error("shared-memory object " + name_ +
                               " already exists: another host is running, or a killed one left it "
                               "behind (remove /dev/shm/" + name_ + " if so)");
    }
    throw std::runtime_error("can't create shared-memory object " + name_ + ": " + error.what());
  }
  owned_ = true;
}

HostingObject::~HostingObject() { remove(); }

void HostingObject::remove() noexcept {
  if (!owned_) return;
  owned_ = false;
  boost::interprocess::shared_memory_object::remove(name_.c_str());
}

}  // namespace tools
