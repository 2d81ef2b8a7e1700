#include "upgrade/state_mapping.hpp"

#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include "upgrade/inheritance.hpp"

namespace upgrade {

std::optional<StateMapping> StateMapping::open(int descriptor, std::uint64_t max_bytes, std::string& error) {
  const auto file_size = checked_file_size(descriptor, max_bytes, error);
  if (!file_size) return std::nullopt;
  const int seals = fcntl(descriptor, F_GET_SEALS);
  const bool fixed = seals >= 0 && (seals & F_SEAL_SHRINK) != 0 && (seals & F_SEAL_WRITE) != 0;
  if (fixed && *file_size > 0) {
    const auto size = static_cast<std::size_t>(*file_size);
    // Populated at once: one pass of the kernel rather than a fault per page.
    void* address = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, descriptor, 0);
    if (address != MAP_FAILED) {
      close(descriptor);
      StateMapping mapping;
      mapping.address_ = address;
      mapping.size_ = size;
      return mapping;
    }
  }
  // Not sealed, or not mappable: read, as any file.
  auto bytes = read_and_close(descriptor, max_bytes, error);
  if (!bytes) return std::nullopt;
  StateMapping mapping;
  mapping.copy_ = std::move(*bytes);
  return mapping;
}

StateMapping::StateMapping(StateMapping&& other) noexcept
    : address_(std::exchange(other.address_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      copy_(std::move(other.copy_)) {
  other.copy_.clear();
}

StateMapping& StateMapping::operator=(StateMapping&& other) noexcept {
  if (this != &other) {
    release();
    address_ = std::exchange(other.address_, nullptr);
    size_ = std::exchange(other.size_, 0);
    copy_ = std::move(other.copy_);
    other.copy_.clear();
  }
  return *this;
}

StateMapping::~StateMapping() { release(); }

std::string_view StateMapping::bytes() const {
  if (address_ != nullptr) return std::string_view(static_cast<const char*>(address_), size_);
  return copy_;
}

void StateMapping::release() {
  // The mapped pages are the memory file's, freed by the kernel with it once
  // unmapped; a copy of our own is wiped (it holds the server's key).
  if (address_ != nullptr) munmap(address_, size_);
  address_ = nullptr;
  size_ = 0;
  if (!copy_.empty()) OPENSSL_cleanse(copy_.data(), copy_.size());
  copy_.clear();
}

}  // namespace upgrade
