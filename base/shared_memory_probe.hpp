#pragma once

#include <string>

namespace base {

/// The name of the object a hosting game client keeps while it lives.
constexpr const char* hosting_client_object_name = "KAV_SERVER_WITH_CLIENT";

/// True when a POSIX shared-memory object of that name can be opened
/// read-only right now. Any failure to open counts as "not there"; the handle
/// is closed at once and nothing is read or written.
bool shared_memory_object_exists(const std::string& name) noexcept;

/// Whether the hosting game client is still there: probes hosting_client_object_name.
bool probe_client() noexcept;

}  // namespace base
