#pragma once

#include <cstddef>
#include <string>

namespace bench {

/// The big-endian bytes of 2^exponent + 1: a number of exactly
/// exponent + 1 bits that costs nothing to make, however large.
std::string power_of_two_plus_one(std::size_t exponent);

/// An RSA public key as DER SubjectPublicKeyInfo (what Register carries)
/// with the big-endian `modulus` and `public_exponent`, nothing checked:
/// the hostile peers send keys of any size without generating one.
std::string rsa_public_key_der(const std::string& modulus, const std::string& public_exponent);

}  // namespace bench
