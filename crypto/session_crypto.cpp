#include "crypto/session_crypto.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <cryptopp/filters.h>
#include <cryptopp/misc.h>
#include <cryptopp/oaep.h>
#include <cryptopp/osrng.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include "crypto/openssl_key.hpp"
#include "crypto/server_key.hpp"

namespace crypto {

namespace {

using Encryptor = CryptoPP::RSAES<CryptoPP::OAEP<CryptoPP::SHA1>>::Encryptor;

// A peer key as both libraries hold it: Crypto++ decodes and judges it,
// OpenSSL seals under it (about twice as fast).
struct PeerKeyPair {
  CryptoPP::RSAFunction decoded;
  OpensslKey sealing;
};
using PeerKey = std::shared_ptr<const PeerKeyPair>;

// An unsigned number as big-endian bytes, as long as it needs.
std::string big_endian(const CryptoPP::Integer& number) {
  std::string bytes(number.MinEncodedSize(), '\0');
  number.Encode(reinterpret_cast<CryptoPP::byte*>(&bytes[0]), bytes.size());
  return bytes;
}

PeerKey make_peer_key(const CryptoPP::RSAFunction& decoded) {
  auto key = std::make_shared<PeerKeyPair>();
  key->decoded = decoded;
  key->sealing = openssl_rsa_public_key(big_endian(decoded.GetModulus()), big_endian(decoded.GetPublicExponent()));
  return key;
}

constexpr std::size_t sealed_plaintext_bytes = session_key_bytes + session_iv_bytes;

void wipe(std::string& s) {
  if (!s.empty()) CryptoPP::SecureWipeBuffer(reinterpret_cast<CryptoPP::byte*>(&s[0]), s.size());
}

// Secret bytes from OpenSSL's private generator: a DRBG that the operating
// system seeds once per thread and that reseeds itself. An auto-seeded pool
// per session would open, read and close the OS random device on every
// accept, and could not be built at all while the process is out of
// descriptors.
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
// use, and shared; its private half is dropped at once, nobody can open what it
// seals.
const PeerKey& placeholder_peer_key() {
  static const PeerKey key = [] {
    CryptoPP::AutoSeededRandomPool rng;
    CryptoPP::InvertibleRSAFunction pair;
    pair.Initialize(rng, server_key_modulus_bits, server_key_public_exponent);
    return make_peer_key(CryptoPP::RSAFunction(pair));
  }();
  return key;
}

PeerKey decode_peer_key(const std::string& der) {
  CryptoPP::RSAFunction decoded;
  CryptoPP::StringSource source(der, true);
  decoded.BERDecode(source);  // X.509 SubjectPublicKeyInfo; throws BERDecodeErr
  return make_peer_key(decoded);
}

std::string seal(const PeerKeyPair& peer_key, const CryptoPP::SecByteBlock& plaintext) {
  const Encryptor encryptor(peer_key.decoded);
  if (plaintext.size() > encryptor.FixedMaxPlaintextLength()) {
    // Crypto++ checks the length against the key before it pads anything and
    // throws its InvalidArgument naming both; that is the error callers see.
    CryptoPP::AutoSeededRandomPool rng;
    std::string sealed(encryptor.CiphertextLength(plaintext.size()), '\0');
    encryptor.Encrypt(rng, plaintext.data(), plaintext.size(), reinterpret_cast<CryptoPP::byte*>(&sealed[0]));
    return sealed;
  }
  return openssl_oaep_sha1_seal(peer_key.sealing.get(), plaintext.data(), plaintext.size());
}

// The library builds its OAEP padding object on first use, behind a lock whose
// fast path is a relaxed load and a fence; ThreadSanitizer does not follow
// fences, so threads that meet the object for the first time at once are
// reported as racing. Built here, while the process is still one thread,
// every later use only reads a finished object.
[[maybe_unused]] const bool oaep_padding_built = (CryptoPP::Singleton<CryptoPP::OAEP<CryptoPP::SHA1>>().Ref(), true);

}  // namespace

struct SessionCrypto::Impl {
  Impl(std::string key_bytes, std::string iv_bytes)
      : key(std::move(key_bytes)),
        iv(std::move(iv_bytes)),
        encryptor(CfbStream::Direction::encrypt, key, iv),
        decryptor(CfbStream::Direction::decrypt, key, iv) {}
  ~Impl() {
    wipe(key);
    wipe(iv);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  std::string key;
  std::string iv;
  CfbStream encryptor;
  CfbStream decryptor;
  PeerKey peer_key;  // empty: the placeholder
};

SessionCrypto::SessionCrypto() {
  // One draw for both: the generator's fixed cost is per call.
  std::string drawn = secret_random_bytes(session_key_bytes + session_iv_bytes);
  std::string key = drawn.substr(0, session_key_bytes);
  std::string iv = drawn.substr(session_key_bytes);
  wipe(drawn);
  impl_ = std::make_unique<Impl>(std::move(key), std::move(iv));
}

SessionCrypto::SessionCrypto(std::string key, std::string iv) {
  if (key.size() != session_key_bytes || iv.size() != session_iv_bytes) {
    wipe(key);
    wipe(iv);
    throw std::invalid_argument("SessionCrypto: key and IV must have 16 bytes each");
  }
  impl_ = std::make_unique<Impl>(std::move(key), std::move(iv));
}

SessionCrypto::~SessionCrypto() = default;

std::string SessionCrypto::encrypt(std::string_view bytes) { return impl_->encryptor.process(bytes); }
std::string SessionCrypto::decrypt(std::string_view bytes) { return impl_->decryptor.process(bytes); }
CfbStream& SessionCrypto::encryptor() { return impl_->encryptor; }
CfbStream& SessionCrypto::decryptor() { return impl_->decryptor; }

void SessionCrypto::load_peer_key(const std::string& der) {
  if (der.empty()) return;
  impl_->peer_key = decode_peer_key(der);  // a decoding error leaves the old key
}

std::string SessionCrypto::seal_session_key() const {
  CryptoPP::SecByteBlock plaintext(sealed_plaintext_bytes);
  std::copy(impl_->key.begin(), impl_->key.end(), plaintext.begin());
  std::copy(impl_->iv.begin(), impl_->iv.end(), plaintext.begin() + session_key_bytes);
  const auto& peer_key = impl_->peer_key ? impl_->peer_key : placeholder_peer_key();
  return seal(*peer_key, plaintext);
}

const std::string& SessionCrypto::key() const { return impl_->key; }
const std::string& SessionCrypto::iv() const { return impl_->iv; }

std::string sha512_digest(std::string_view bytes) {
  std::string digest(CryptoPP::SHA512::DIGESTSIZE, '\0');
  CryptoPP::SHA512().CalculateDigest(reinterpret_cast<CryptoPP::byte*>(&digest[0]),
                                     reinterpret_cast<const CryptoPP::byte*>(bytes.data()), bytes.size());
  return digest;
}

}  // namespace crypto
