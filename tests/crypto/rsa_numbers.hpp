#pragma once

// Public keys made of numbers alone, for the tests of what the server does
// with a client's key. Nothing is generated, so a key of any size is made at
// once; what reads the key looks only at the numbers' sizes, signs and parity,
// never at whether the modulus can be factored.

#include <openssl/bn.h>

#include <string>

#include "crypto/public_key_der.hpp"

namespace crypto_test {

/// An odd number of exactly `bits` bits (the top bit and the lowest set).
inline crypto::BigNumber odd_of_bits(unsigned bits) {
  crypto::BigNumber n(BN_new());
  BN_set_bit(n.get(), static_cast<int>(bits - 1));
  BN_set_bit(n.get(), 0);
  return n;
}

/// The DER SubjectPublicKeyInfo of the RSA key (`modulus`, `exponent`), as
/// our encoder writes it.
inline std::string public_der(const crypto::BigNumber& modulus, const crypto::BigNumber& exponent) {
  return crypto::write_rsa_public_key_der(modulus.get(), exponent.get());
}

}  // namespace crypto_test
