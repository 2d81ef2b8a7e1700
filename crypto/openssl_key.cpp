/*
 * Wraps OpenSSL's EVP calls for making, importing, exporting, copying and using RSA keys. Each raw
 * key pointer passes through own(), which turns it into a shared owner, and a failing call ends in
 * throw_openssl_error(), so callers get a finished result or an exception. Contexts and parameter
 * lists are freed by scoped owners on either path. Signing and sealing both ask OpenSSL for an
 * output size first and then fill a string of that size.
 */
#include "crypto/openssl_key.hpp"

#include <stdexcept>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace crypto {

namespace {

constexpr int pss_salt_bytes = 20;

// Reports the earliest error in this thread's OpenSSL queue and drops the rest, so that a later
// failure isn't blamed on leftovers. With an empty queue the text stays "unknown error".
[[noreturn]] void throw_openssl_error(const char* operation) {
  char text[256] = "unknown error";
  if (const unsigned long code = ERR_get_error()) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  throw std::runtime_error(std::string(operation) + ": " + text);
}

// OpenSSL's EVP calls return 1 on success but either 0 or a negative number on failure (-2 for an
// unsupported operation), so testing for zero alone would miss some.
void check(int result, const char* operation) {
  if (result <= 0) throw_openssl_error(operation);
}

// Takes over the caller's single reference to `key`. If shared_ptr cannot allocate its count, it
// runs the deleter itself, so the key doesn't leak.
OpensslKey own(EVP_PKEY* key, const char* operation) {
  if (key == nullptr) throw_openssl_error(operation);
  return OpensslKey(key, EVP_PKEY_free);
}

}  // namespace

std::string openssl_private_key_der(EVP_PKEY* key) {
  // A null pointer makes i2d_PrivateKey allocate the buffer, which this function must then
  // release.
  unsigned char* der = nullptr;
  const int size = i2d_PrivateKey(key, &der);
  if (size <= 0 || der == nullptr) throw_openssl_error("i2d_PrivateKey");
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(size));
  // Wipes the secret bytes before freeing them; a plain free would leave them in the heap.
  OPENSSL_clear_free(der, static_cast<std::size_t>(size));
  return out;
}

OpensslKey openssl_read_private_key_der(const std::string& der) {
  // d2i_AutoPrivateKey advances the pointer it is given, hence a local cursor.
  const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
  return own(d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(der.size())), "d2i_AutoPrivateKey");
}

OpensslKey openssl_generate_rsa_key(unsigned modulus_bits, unsigned public_exponent) {
  const std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
      EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), EVP_PKEY_CTX_free);
  if (!context) throw_openssl_error("EVP_PKEY_CTX_new_from_name");
  check(EVP_PKEY_keygen_init(context.get()), "EVP_PKEY_keygen_init");
  // The parameters hold the addresses of these locals, so both must live until
  // EVP_PKEY_CTX_set_params has read them.
  unsigned int bits = modulus_bits;
  unsigned int exponent = public_exponent;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_uint(OSSL_PKEY_PARAM_RSA_BITS, &bits),
                         OSSL_PARAM_construct_uint(OSSL_PKEY_PARAM_RSA_E, &exponent), OSSL_PARAM_construct_end()};
  check(EVP_PKEY_CTX_set_params(context.get(), params), "EVP_PKEY_CTX_set_params");
  EVP_PKEY* key = nullptr;
  check(EVP_PKEY_generate(context.get(), &key), "EVP_PKEY_generate");
  return own(key, "EVP_PKEY_generate");
}

OpensslKey openssl_rsa_public_key(const BIGNUM* modulus, const BIGNUM* exponent) {
  const std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> builder(OSSL_PARAM_BLD_new(),
                                                                               OSSL_PARAM_BLD_free);
  if (!builder) throw_openssl_error("OSSL_PARAM_BLD_new");
  check(OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, modulus), "OSSL_PARAM_BLD_push_BN");
  check(OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, exponent), "OSSL_PARAM_BLD_push_BN");
  // The builder keeps only pointers to the pushed numbers until this call copies their values, so
  // `modulus` and `exponent` must stay alive up to here.
  const std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(builder.get()),
                                                                      OSSL_PARAM_free);
  if (!params) throw_openssl_error("OSSL_PARAM_BLD_to_param");
  const std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
      EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), EVP_PKEY_CTX_free);
  if (!context) throw_openssl_error("EVP_PKEY_CTX_new_from_name");
  check(EVP_PKEY_fromdata_init(context.get()), "EVP_PKEY_fromdata_init");
  EVP_PKEY* key = nullptr;
  check(EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()), "EVP_PKEY_fromdata");
  return own(key, "EVP_PKEY_fromdata");
}

// Duplicates the key material itself; copying the shared_ptr would only add an owner to the same
// object.
OpensslKey openssl_key_copy(EVP_PKEY* key) { return own(EVP_PKEY_dup(key), "EVP_PKEY_dup"); }

RsaPublicNumbers openssl_rsa_public_numbers(const EVP_PKEY* key) {
  BIGNUM* modulus = nullptr;
  BIGNUM* exponent = nullptr;
  const bool read = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &modulus) == 1 &&
                    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &exponent) == 1;
  // Ownership is taken before the check: if the modulus was read but the exponent was not, the
  // throw below still frees the modulus.
  RsaPublicNumbers numbers{BigNumber(modulus), BigNumber(exponent)};
  if (!read) throw_openssl_error("EVP_PKEY_get_bn_param");
  return numbers;
}

std::string openssl_rsa_public_key_der(const EVP_PKEY* key) {
  const RsaPublicNumbers numbers = openssl_rsa_public_numbers(key);
  return write_rsa_public_key_der(numbers.modulus.get(), numbers.exponent.get());
}

std::string openssl_pss_sha1_sign(EVP_PKEY* key, const std::string& message) {
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context) throw_openssl_error("EVP_MD_CTX_new");
  EVP_PKEY_CTX* key_context = nullptr;  // owned by the digest context
  check(EVP_DigestSignInit(context.get(), &key_context, EVP_sha1(), nullptr, key), "EVP_DigestSignInit");
  // Padding comes first, because OpenSSL rejects a PSS salt length or MGF1 digest while another
  // padding mode is set.
  check(EVP_PKEY_CTX_set_rsa_padding(key_context, RSA_PKCS1_PSS_PADDING), "EVP_PKEY_CTX_set_rsa_padding");
  check(EVP_PKEY_CTX_set_rsa_pss_saltlen(key_context, pss_salt_bytes), "EVP_PKEY_CTX_set_rsa_pss_saltlen");
  check(EVP_PKEY_CTX_set_rsa_mgf1_md(key_context, EVP_sha1()), "EVP_PKEY_CTX_set_rsa_mgf1_md");
  const auto* in = reinterpret_cast<const unsigned char*>(message.data());
  std::size_t length = 0;
  // With no output buffer this only reports the largest signature size, 384 bytes for a 3072-bit
  // key. The second call takes `length` as the room available and sets it to the bytes written.
  check(EVP_DigestSign(context.get(), nullptr, &length, in, message.size()), "EVP_DigestSign");
  std::string signature(length, '\0');
  check(EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(&signature[0]), &length, in, message.size()),
        "EVP_DigestSign");
  signature.resize(length);
  return signature;
}

// OAEP with SHA-1 takes 42 bytes of the modulus size: a 1024-bit key (128 bytes) seals at most 86
// bytes of plaintext, and a longer one throws.
std::string openssl_oaep_sha1_seal(EVP_PKEY* key, const unsigned char* plaintext, std::size_t size) {
  const std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(EVP_PKEY_CTX_new(key, nullptr),
                                                                            EVP_PKEY_CTX_free);
  if (!context) throw_openssl_error("EVP_PKEY_CTX_new");
  check(EVP_PKEY_encrypt_init(context.get()), "EVP_PKEY_encrypt_init");
  check(EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_OAEP_PADDING), "EVP_PKEY_CTX_set_rsa_padding");
  check(EVP_PKEY_CTX_set_rsa_oaep_md(context.get(), EVP_sha1()), "EVP_PKEY_CTX_set_rsa_oaep_md");
  check(EVP_PKEY_CTX_set_rsa_mgf1_md(context.get(), EVP_sha1()), "EVP_PKEY_CTX_set_rsa_mgf1_md");
  std::size_t length = 0;
  check(EVP_PKEY_encrypt(context.get(), nullptr, &length, plaintext, size), "EVP_PKEY_encrypt");
  std::string sealed(length, '\0');
  check(EVP_PKEY_encrypt(context.get(), reinterpret_cast<unsigned char*>(&sealed[0]), &length, plaintext, size),
        "EVP_PKEY_encrypt");
  sealed.resize(length);
  return sealed;
}

}  // namespace crypto
