#pragma once

// Names of the outside program's own that the SDK's codec uses too, with the
// same signatures: the program must link with the SDK and get its own.

#include <cstdint>
#include <string>
#include <string_view>

namespace network {
/// The program's own: a text, where the SDK's codec writes four bytes.
std::string encode_u32(std::uint32_t value);
/// The program's own: a label, where the SDK's codec undoes the stuffing.
std::string unstuff(std::string_view raw);
}  // namespace network

namespace crypto {
/// The program's own: it reverses, where the SDK's encrypts.
class CfbStream {
public:
  std::string process(std::string_view bytes);
};
}  // namespace crypto
