#include "crypto/peer_key.hpp"

#include <stdexcept>
#include <string>

#include <cryptopp/filters.h>
#include <cryptopp/rsa.h>

namespace crypto {

std::string check_peer_key(const std::string& der) {
  if (der.empty()) return der;
  CryptoPP::RSAFunction key;
  {
    // Decoding reads one SubjectPublicKeyInfo and stops; what follows it is ignored.
    CryptoPP::StringSource source(der, true);
    key.BERDecode(source);  // throws BERDecodeErr, "BER decode error"
  }
  const CryptoPP::Integer& modulus = key.GetModulus();
  const CryptoPP::Integer& exponent = key.GetPublicExponent();
  // DER integers are signed: a modulus whose first byte has its top bit set
  // and no zero before it reads as negative, has a fine bit count, and makes
  // every later seal under it fail.
  if (modulus.IsNegative()) throw std::invalid_argument("peer key modulus is negative");
  const unsigned modulus_bits = modulus.BitCount();
  if (modulus_bits < min_peer_key_modulus_bits || modulus_bits > max_peer_key_modulus_bits) {
    throw std::invalid_argument("peer key modulus of " + std::to_string(modulus_bits) + " bits is outside " +
                                std::to_string(min_peer_key_modulus_bits) + " to " +
                                std::to_string(max_peer_key_modulus_bits) + " bits");
  }
  if (modulus.IsEven()) throw std::invalid_argument("peer key modulus is even");
  const unsigned exponent_bits = exponent.BitCount();
  if (exponent_bits > max_peer_key_exponent_bits) {
    throw std::invalid_argument("peer key exponent of " + std::to_string(exponent_bits) + " bits is longer than " +
                                std::to_string(max_peer_key_exponent_bits) + " bits");
  }
  if (exponent < CryptoPP::Integer(3) || exponent.IsEven()) {
    throw std::invalid_argument("peer key exponent is not an odd number of 3 or more");
  }
  std::string canonical;
  CryptoPP::StringSink sink(canonical);
  key.DEREncode(sink);
  return canonical;
}

}  // namespace crypto
