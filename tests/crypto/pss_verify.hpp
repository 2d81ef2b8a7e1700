#pragma once

// Checks the server's signatures the way a client would: the public key read
// by OpenSSL's general decoder, not by ours.

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace crypto_test {

/// Whether `signature` is RSASSA-PSS over SHA-1 (MGF1/SHA-1, exactly 20 bytes
/// of salt) of `message` under the DER SubjectPublicKeyInfo `public_der`.
inline bool pss_sha1_verifies(const std::string& public_der, const std::string& message,
                              const std::string& signature) {
  const auto* p = reinterpret_cast<const unsigned char*>(public_der.data());
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      d2i_PUBKEY(nullptr, &p, static_cast<long>(public_der.size())), EVP_PKEY_free);
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_PKEY_CTX* key_context = nullptr;  // owned by the digest context
  return key && context && EVP_DigestVerifyInit(context.get(), &key_context, EVP_sha1(), nullptr, key.get()) == 1 &&
         EVP_PKEY_CTX_set_rsa_padding(key_context, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(key_context, 20) == 1 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(key_context, EVP_sha1()) == 1 &&
         EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace crypto_test
