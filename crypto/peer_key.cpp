#include "crypto/peer_key.hpp"

#include <stdexcept>
#include <string>

#include "crypto/public_key_der.hpp"

namespace crypto {

std::string check_peer_key(const std::string& der) {
  if (der.empty()) return der;
  // Reading stops after one SubjectPublicKeyInfo; what follows it is ignored.
  const RsaPublicNumbers key = read_rsa_public_key_der(der);
  const BIGNUM* modulus = key.modulus.get();
  const BIGNUM* exponent = key.exponent.get();
  // DER integers are signed: a modulus whose first byte has its top bit set
  // and no zero before it reads as negative, has a fine bit count, and makes
  // every later seal under it fail.
  if (BN_is_negative(modulus)) throw std::invalid_argument("peer key modulus is negative");
  // Bit counts are of the magnitude, whatever the sign.
  const unsigned modulus_bits = static_cast<unsigned>(BN_num_bits(modulus));
  if (modulus_bits < min_peer_key_modulus_bits || modulus_bits > max_peer_key_modulus_bits) {
    throw std::invalid_argument("peer key modulus of " + std::to_string(modulus_bits) + " bits is outside " +
                                std::to_string(min_peer_key_modulus_bits) + " to " +
                                std::to_string(max_peer_key_modulus_bits) + " bits");
  }
  if (!BN_is_odd(modulus)) throw std::invalid_argument("peer key modulus is even");
  const unsigned exponent_bits = static_cast<unsigned>(BN_num_bits(exponent));
  if (exponent_bits > max_peer_key_exponent_bits) {
    throw std::invalid_argument("peer key exponent of " + std::to_string(exponent_bits) + " bits is longer than " +
                                std::to_string(max_peer_key_exponent_bits) + " bits");
  }
  // Odd and not negative leaves 1 as the one odd number below 3.
  if (BN_is_negative(exponent) || !BN_is_odd(exponent) || BN_is_one(exponent)) {
    throw std::invalid_argument("peer key exponent is not an odd number of 3 or more");
  }
  return write_rsa_public_key_der(modulus, exponent);
}

}  // namespace crypto
