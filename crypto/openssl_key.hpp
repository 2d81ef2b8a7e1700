#pragma once

#include <memory>
#include <string>

#include <openssl/evp.h>

#include "crypto/public_key_der.hpp"

namespace crypto {

/// An OpenSSL key, freed with its last owner.
using OpensslKey = std::shared_ptr<EVP_PKEY>;

/// A new RSA key pair with a modulus of exactly `modulus_bits` bits and the
/// public exponent `public_exponent`, from OpenSSL's generator, which the
/// operating system seeds. Throws std::runtime_error with OpenSSL's text.
OpensslKey openssl_generate_rsa_key(unsigned modulus_bits, unsigned public_exponent);
/// An RSA public key from its modulus and public exponent. Built from the
/// numbers rather than decoded from DER: OpenSSL's DER decoding searches
/// every provider's decoders each time, which costs more than the seal that
/// follows. Throws std::runtime_error with OpenSSL's text.
OpensslKey openssl_rsa_public_key(const BIGNUM* modulus, const BIGNUM* exponent);
/// A copy of `key` that shares no state with it. Throws std::runtime_error with OpenSSL's text.
OpensslKey openssl_key_copy(EVP_PKEY* key);

/// The modulus and public exponent of the RSA key `key`.
RsaPublicNumbers openssl_rsa_public_numbers(const EVP_PKEY* key);
/// The public half of the RSA key `key` as DER X.509 SubjectPublicKeyInfo.
std::string openssl_rsa_public_key_der(const EVP_PKEY* key);

/// The private key `key` as DER (PKCS#8 PrivateKeyInfo). Secret: the caller wipes it.
std::string openssl_private_key_der(EVP_PKEY* key);
/// A private key from DER as openssl_private_key_der writes it. Throws
/// std::runtime_error with OpenSSL's text for bytes that are no such key.
OpensslKey openssl_read_private_key_der(const std::string& der);
/// RSASSA-PSS over SHA-1 (MGF1/SHA-1, 20 bytes of salt) of `message`.
std::string openssl_pss_sha1_sign(EVP_PKEY* key, const std::string& message);
/// RSAES-OAEP (SHA-1, MGF1/SHA-1, empty label) of `plaintext`, fresh randomness each call.
std::string openssl_oaep_sha1_seal(EVP_PKEY* key, const unsigned char* plaintext, std::size_t size);

}  // namespace crypto
