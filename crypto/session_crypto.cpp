#include "crypto/session_crypto.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include "crypto/openssl_key.hpp"
#include "crypto/public_key_der.hpp"
#include "crypto/server_key.hpp"

namespace crypto {

namespace {

constexpr std::size_t sealed_plaintext_bytes = session_key_bytes + session_iv_bytes;
// RSAES-OAEP with SHA-1 takes two digests and two bytes of every block.
constexpr std::size_t oaep_sha1_overhead_bytes = 2 * 20 + 2;
constexpr std::size_t sha512_bytes = 64;

void wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(&s[0], s.size());
}

// Secret bytes from OpenSSL's private generator: a DRBG that the operating
// system seeds once per thread and that reseeds itself. It needs no
// descriptor of its own, so a session can be built while the process is out
// of descriptors.
std::string secret_random_bytes(std::size_t size) {
  std::string out(size, '\0');
  if (RAND_priv_bytes(reinterpret_cast<unsigned char*>(&out[0]), static_cast<int>(out.size())) != 1) {
    char text[256] = "no error text";
    if (const unsigned long code = ERR_get_error()) ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    throw std::runtime_error(std::string("RAND_priv_bytes: ") + text);
  }
  return out;
}

// Until a peer gives its own key, sessions seal under this one so that sealing
// always works. Generating it is slow, so it is made once per process, on first
// use, and shared; only its public half is kept, nobody can open what it seals.
const OpensslKey& placeholder_peer_key() {
  static const OpensslKey key = [] {
    const OpensslKey pair = openssl_generate_rsa_key(server_key_modulus_bits, server_key_public_exponent);
    const RsaPublicNumbers numbers = openssl_rsa_public_numbers(pair.get());
    return openssl_rsa_public_key(numbers.modulus.get(), numbers.exponent.get());
  }();
  return key;
}

// Fetched once: looking the digest up is a good part of hashing a short input.
const EVP_MD* sha512() {
  static const EVP_MD* const digest = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA512", nullptr);
    if (fetched == nullptr) throw std::runtime_error("sha512_digest: SHA-512 is not available");
    return fetched;
  }();
  return digest;
}

}  // namespace

struct SessionCrypto::Impl {
  using Bytes = std::array<char, session_key_bytes>;
  static_assert(session_iv_bytes == session_key_bytes, "the key and the IV are held alike");

  // The decryptor shares the encryptor's key schedule: the same key.
  Impl(const Bytes& key_bytes, const Bytes& iv_bytes)
      : key(key_bytes),
        iv(iv_bytes),
        encryptor(CfbStream::Direction::encrypt, view(key), view(iv)),
        decryptor(CfbStream::Direction::decrypt, view(key), position_at(iv), encryptor) {}
  Impl(const Bytes& key_bytes, const Bytes& iv_bytes, const CfbStream::Position& outgoing,
       const CfbStream::Position& inbound)
      : key(key_bytes),
        iv(iv_bytes),
        encryptor(CfbStream::Direction::encrypt, view(key), outgoing),
        decryptor(CfbStream::Direction::decrypt, view(key), inbound, encryptor) {}
  ~Impl() {
    OPENSSL_cleanse(key.data(), key.size());
    OPENSSL_cleanse(iv.data(), iv.size());
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // The 16 bytes at `bytes`.
  static Bytes first_bytes(const char* bytes) {
    Bytes out{};
    std::memcpy(out.data(), bytes, out.size());
    return out;
  }
  static std::string_view view(const Bytes& bytes) { return std::string_view(bytes.data(), bytes.size()); }
  static CfbStream::Position position_at(const Bytes& iv_bytes) {
    CfbStream::Position start;
    std::memcpy(start.last_block.data(), iv_bytes.data(), iv_bytes.size());
    return start;
  }

  // In place rather than in strings: 16 bytes are past a string's own room,
  // and each would cost an allocation per session.
  Bytes key;
  Bytes iv;
  CfbStream encryptor;
  CfbStream decryptor;
  // The peer's key as it came (empty: the placeholder), and OpenSSL's form
  // of it from loading to the next seal. That form takes over a kilobyte
  // and a session seals once, at its login: it is built again for another seal.
  std::string peer_der;
  mutable OpensslKey peer_key;
};

SessionCrypto::SessionCrypto() {
  // One draw for both: the generator's fixed cost is per call.
  std::string drawn = secret_random_bytes(session_key_bytes + session_iv_bytes);
  Impl::Bytes key = Impl::first_bytes(drawn.data());
  Impl::Bytes iv = Impl::first_bytes(drawn.data() + session_key_bytes);
  wipe(drawn);
  impl_ = std::make_unique<Impl>(key, iv);
  OPENSSL_cleanse(key.data(), key.size());
  OPENSSL_cleanse(iv.data(), iv.size());
}

SessionCrypto::SessionCrypto(std::string key, std::string iv) {
  if (key.size() != session_key_bytes || iv.size() != session_iv_bytes) {
    wipe(key);
    wipe(iv);
    throw std::invalid_argument("SessionCrypto: key and IV must have 16 bytes each");
  }
  impl_ = std::make_unique<Impl>(Impl::first_bytes(key.data()), Impl::first_bytes(iv.data()));
  wipe(key);
  wipe(iv);
}

SessionCrypto::~SessionCrypto() = default;

std::string SessionCrypto::encrypt(std::string_view bytes) { return impl_->encryptor.process(bytes); }
std::string SessionCrypto::decrypt(std::string_view bytes) { return impl_->decryptor.process(bytes); }
CfbStream& SessionCrypto::encryptor() { return impl_->encryptor; }
CfbStream& SessionCrypto::decryptor() { return impl_->decryptor; }

void SessionCrypto::load_peer_key(const std::string& der) {
  if (der.empty()) return;
  // A decoding error leaves the old key.
  const RsaPublicNumbers numbers = read_rsa_public_key_der(der);
  impl_->peer_key = openssl_rsa_public_key(numbers.modulus.get(), numbers.exponent.get());
  impl_->peer_der = der;
}

std::string SessionCrypto::seal_session_key() const {
  if (!impl_->peer_key && !impl_->peer_der.empty()) {
    const RsaPublicNumbers numbers = read_rsa_public_key_der(impl_->peer_der);
    impl_->peer_key = openssl_rsa_public_key(numbers.modulus.get(), numbers.exponent.get());
  }
  // Sealed once per login; the key's DER stays for another seal.
  struct DropKey {
    OpensslKey& key;
    ~DropKey() { key.reset(); }
  } drop_key{impl_->peer_key};
  EVP_PKEY* peer_key = impl_->peer_key ? impl_->peer_key.get() : placeholder_peer_key().get();
  // Checked before OpenSSL pads anything, so that the error names the scheme,
  // the length of the key and IV and the most that the peer's key can carry.
  const int key_bytes = EVP_PKEY_get_size(peer_key);
  const std::size_t room = key_bytes > static_cast<int>(oaep_sha1_overhead_bytes)
                               ? static_cast<std::size_t>(key_bytes) - oaep_sha1_overhead_bytes
                               : 0;
  if (room < 1) throw std::invalid_argument("RSA/OAEP-MGF1(SHA-1): this key is too short to encrypt any messages");
  if (room < sealed_plaintext_bytes) {
    throw std::invalid_argument("RSA/OAEP-MGF1(SHA-1): message length of " + std::to_string(sealed_plaintext_bytes) +
                                " exceeds the maximum of " + std::to_string(room) + " for this public key");
  }
  std::array<unsigned char, sealed_plaintext_bytes> plaintext{};
  std::copy(impl_->key.begin(), impl_->key.end(), plaintext.begin());
  std::copy(impl_->iv.begin(), impl_->iv.end(), plaintext.begin() + session_key_bytes);
  std::string sealed;
  try {
    sealed = openssl_oaep_sha1_seal(peer_key, plaintext.data(), plaintext.size());
  } catch (...) {
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    throw;
  }
  OPENSSL_cleanse(plaintext.data(), plaintext.size());
  return sealed;
}

std::string SessionCrypto::peer_key_der() const { return impl_->peer_der; }

void SessionCrypto::restore(std::string key, std::string iv, const CfbStream::Position& outgoing,
                            const CfbStream::Position& inbound, const std::string& peer_der) {
  if (key.size() != session_key_bytes || iv.size() != session_iv_bytes) {
    wipe(key);
    wipe(iv);
    throw std::invalid_argument("SessionCrypto: key and IV must have 16 bytes each");
  }
  // Checked now, built into a key when it first seals: most sessions taken
  // over never register again.
  if (!peer_der.empty()) read_rsa_public_key_der(peer_der);
  auto restored = std::make_unique<Impl>(Impl::first_bytes(key.data()), Impl::first_bytes(iv.data()), outgoing, inbound);
  wipe(key);
  wipe(iv);
  restored->peer_der = peer_der;
  impl_ = std::move(restored);
}

std::string SessionCrypto::key() const { return std::string(impl_->key.data(), impl_->key.size()); }
std::string SessionCrypto::iv() const { return std::string(impl_->iv.data(), impl_->iv.size()); }

std::string sha512_digest(std::string_view bytes) {
  std::string digest(sha512_bytes, '\0');
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(&digest[0]), &size, sha512(), nullptr) !=
          1 ||
      size != sha512_bytes) {
    ERR_clear_error();
    throw std::runtime_error("sha512_digest: SHA-512 failed");
  }
  return digest;
}

std::string sha256_digest(std::string_view bytes) {
  static const EVP_MD* const digest = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (fetched == nullptr) throw std::runtime_error("sha256_digest: SHA-256 is not available");
    return fetched;
  }();
  std::string out(32, '\0');
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(&out[0]), &size, digest, nullptr) != 1 ||
      size != out.size()) {
    ERR_clear_error();
    throw std::runtime_error("sha256_digest: SHA-256 failed");
  }
  return out;
}

}  // namespace crypto
