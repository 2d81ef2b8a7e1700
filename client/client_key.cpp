/*
 * Generates an RSA key pair through OpenSSL's EVP interface, keeps it behind the Impl pointer and
 * decrypts OAEP ciphertexts with its private half. The constructor does all the writing: it
 * generates the key, then encodes the public half once and stores it beside the key. The const
 * methods only read that state, and open_sealed makes a fresh decryption context per call, so
 * concurrent calls share the key but no context. A failed OpenSSL setup step throws
 * std::runtime_error, while a failed decryption returns an empty optional.
 */
#include "client/client_key.hpp"

#include <stdexcept>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace ombrelin::client {

namespace {

constexpr unsigned client_key_public_exponent = 17;

// Reports the oldest entry of the calling thread's OpenSSL error queue, then empties the queue so
// that leftovers cannot be blamed on a later call.
[[noreturn]] void throw_openssl_error(const char* operation) {
  char text[256] = "unknown error";
  if (const unsigned long code = ERR_get_error()) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  throw std::runtime_error(std::string("ClientKey: ") + operation + ": " + text);
}

using KeyContext = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

// The caller owns the returned key and must release it with EVP_PKEY_free; Impl does so in its
// destructor.
EVP_PKEY* generate_key(unsigned modulus_bits) {
  const KeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), EVP_PKEY_CTX_free);
  if (!context || EVP_PKEY_keygen_init(context.get()) != 1) throw_openssl_error("EVP_PKEY_keygen_init");
  // OSSL_PARAM entries hold the addresses of these locals, not their values, so both must live
  // until EVP_PKEY_CTX_set_params returns.
  unsigned int bits = modulus_bits;
  unsigned int exponent = client_key_public_exponent;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_uint(OSSL_PKEY_PARAM_RSA_BITS, &bits),
                         OSSL_PARAM_construct_uint(OSSL_PKEY_PARAM_RSA_E, &exponent), OSSL_PARAM_construct_end()};
  if (EVP_PKEY_CTX_set_params(context.get(), params) != 1) throw_openssl_error("EVP_PKEY_CTX_set_params");
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_generate(context.get(), &key) != 1) throw_openssl_error("EVP_PKEY_generate");
  return key;
}

// X.509 SubjectPublicKeyInfo: rsaEncryption with NULL parameters, the
// modulus and exponent in DER.
std::string public_der_of(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  // Given a null der, i2d_PUBKEY allocates the buffer itself, hence the OPENSSL_free after the
  // copy.
  const int size = i2d_PUBKEY(key, &der);
  if (size <= 0) throw_openssl_error("i2d_PUBKEY");
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(size));
  OPENSSL_free(der);
  return out;
}

}  // namespace

struct ClientKey::Impl {
  explicit Impl(unsigned modulus_bits) : key(generate_key(modulus_bits)) {}
  ~Impl() { EVP_PKEY_free(key); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  EVP_PKEY* key;
  // Written once: every Register of every client sharing the key sends it.
  std::string public_key_der;
};

// If encoding the public half throws, impl_ is already built and its destructor frees the key.
ClientKey::ClientKey(unsigned modulus_bits) : impl_(std::make_unique<Impl>(modulus_bits)), modulus_bits_(modulus_bits) {
  impl_->public_key_der = public_der_of(impl_->key);
}

ClientKey::~ClientKey() = default;

std::shared_ptr<const ClientKey> ClientKey::generate(unsigned modulus_bits) {
  return std::make_shared<const ClientKey>(modulus_bits);
}

std::string ClientKey::public_key_der() const { return impl_->public_key_der; }

std::optional<std::string> ClientKey::open_sealed(const std::string& sealed) const {
  // The scheme insists on ciphertexts exactly as long as the modulus.
  if (sealed.size() != static_cast<std::size_t>(EVP_PKEY_get_size(impl_->key))) return std::nullopt;
  const KeyContext context(EVP_PKEY_CTX_new(impl_->key, nullptr), EVP_PKEY_CTX_free);
  if (!context || EVP_PKEY_decrypt_init(context.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(context.get(), EVP_sha1()) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(context.get(), EVP_sha1()) != 1) {
    throw_openssl_error("setting up RSAES-OAEP");
  }
  const auto* in = reinterpret_cast<const unsigned char*>(sealed.data());
  std::string plain(sealed.size(), '\0');
  // Goes in as the buffer's capacity and comes out as the plaintext length. OAEP with SHA-1 takes
  // 42 bytes of overhead, so a 2048-bit key yields at most 256 - 42 = 214 bytes.
  std::size_t size = plain.size();
  if (EVP_PKEY_decrypt(context.get(), reinterpret_cast<unsigned char*>(&plain[0]), &size, in, sealed.size()) != 1) {
    ERR_clear_error();  // bytes not sealed for this key: an answer, not a failure
    OPENSSL_cleanse(&plain[0], plain.size());
    return std::nullopt;
  }
  // resize() only shortens the string, so anything decryption left past the plaintext has to be
  // wiped first.
  OPENSSL_cleanse(&plain[size], plain.size() - size);
  plain.resize(size);
  return plain;
}

}  // namespace ombrelin::client
