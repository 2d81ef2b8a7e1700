#include "own_names.hpp"

namespace network {

std::string encode_u32(std::uint32_t value) { return "u32:" + std::to_string(value); }

std::string unstuff(std::string_view raw) { return "unstuffed:" + std::string(raw); }

}  // namespace network

namespace crypto {

std::string CfbStream::process(std::string_view bytes) { return std::string(bytes.rbegin(), bytes.rend()); }

}  // namespace crypto
