#pragma once

#include <cstdint>
#include <string>

#include "network/encoding.hpp"

namespace network {

// The wider fields of a state handed from one process image to the next,
// alongside the body encoding's u8, u16, u32 and string: the same
// big-endian layout, read through a BodyReader that never looks past its end.

/// Eight bytes, big-endian; signed values as their two's-complement pattern.
std::string encode_i64(std::int64_t value);
/// Eight bytes big-endian, or 0 past the end (the reader then overran()).
std::int64_t read_i64(BodyReader& reader);

/// One byte, 0 or 1.
std::string encode_bool(bool value);
/// One byte; anything but 0 or 1 (or nothing) marks the reader as overrun,
/// so that a corrupt flag is refused as a short input is.
bool read_bool(BodyReader& reader);

}  // namespace network
