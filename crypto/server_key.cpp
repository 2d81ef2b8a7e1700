/*
 * Holds the server's RSA key, generated or read from DER, and passes each operation to the OpenSSL
 * helpers. ServerKey and SigningKey sign through the same helper, so their signatures verify under
 * the same public key.
 */
#include "crypto/server_key.hpp"

#include <stdexcept>

namespace crypto {

ServerKey::ServerKey() : ServerKey(server_key_modulus_bits) {}

ServerKey::ServerKey(unsigned modulus_bits)
    : key_(openssl_generate_rsa_key(modulus_bits, server_key_public_exponent)) {}

std::string ServerKey::sign(const std::string& message) const {
  // OpenSSL draws the 20 bytes of salt from its own generator, seeded by the
  // operating system, for every signature.
  return openssl_pss_sha1_sign(key_.get(), message);
}

SigningKey ServerKey::signing_copy() const { return SigningKey(openssl_key_copy(key_.get())); }

std::string SigningKey::sign(const std::string& message) const { return openssl_pss_sha1_sign(key_.get(), message); }

// The DER reader detects the key type itself and accepts other algorithms too, hence the check; on
// a throw, key_ is already constructed and gets freed.
ServerKey::ServerKey(FromPrivateKeyDer, const std::string& der) : key_(openssl_read_private_key_der(der)) {
  if (EVP_PKEY_get_base_id(key_.get()) != EVP_PKEY_RSA) throw std::runtime_error("d2i_AutoPrivateKey: not an RSA key");
}

std::string ServerKey::private_key_der() const { return openssl_private_key_der(key_.get()); }

std::string ServerKey::public_key_der() const { return openssl_rsa_public_key_der(key_.get()); }

}  // namespace crypto
