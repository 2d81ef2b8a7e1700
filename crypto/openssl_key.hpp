#pragma once

#include <memory>
#include <string>

#include <openssl/evp.h>

namespace crypto {

/// An OpenSSL key, freed with its last owner.
using OpensslKey = std::shared_ptr<EVP_PKEY>;

/// A private key from DER (PKCS #8 or PKCS #1). Throws std::runtime_error with OpenSSL's text.
OpensslKey openssl_private_key(const std::string& der);
/// An RSA public key from its modulus and public exponent, each an unsigned
/// big-endian number. Built from the numbers rather than decoded from DER:
/// OpenSSL's DER decoding searches every provider's decoders each time, which
/// costs ten times as much as the seal that follows. Throws std::runtime_error
/// with OpenSSL's text.
OpensslKey openssl_rsa_public_key(const std::string& modulus, const std::string& exponent);
/// A copy of `key` that shares no state with it. Throws std::runtime_error with OpenSSL's text.
OpensslKey openssl_key_copy(EVP_PKEY* key);

/// RSASSA-PSS over SHA-1 (MGF1/SHA-1, 20 bytes of salt) of `message`.
std::string openssl_pss_sha1_sign(EVP_PKEY* key, const std::string& message);
/// RSAES-OAEP (SHA-1, MGF1/SHA-1, empty label) of `plaintext`, fresh randomness each call.
std::string openssl_oaep_sha1_seal(EVP_PKEY* key, const unsigned char* plaintext, std::size_t size);

}  // namespace crypto
