#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "crypto/cfb_stream.hpp"

namespace crypto {

constexpr std::size_t session_key_bytes = 16;
constexpr std::size_t session_iv_bytes = 16;

/// A session's AES-128 key and IV, its outgoing and inbound CFB streams, and
/// the peer's RSA public key under which the key and IV are sealed.
class SessionCrypto {
public:
  /// Fresh random key and IV from a cryptographically secure generator that
  /// needs no descriptor; throws std::runtime_error when it fails. The peer
  /// key starts as a process-wide 3072-bit placeholder (generated once, on
  /// first need; nobody holds its private half).
  SessionCrypto();
  /// Given key and IV (16 bytes each), for the client side and for tests.
  SessionCrypto(std::string key, std::string iv);
  ~SessionCrypto();
  SessionCrypto(const SessionCrypto&) = delete;
  SessionCrypto& operator=(const SessionCrypto&) = delete;

  std::string encrypt(std::string_view bytes);
  std::string decrypt(std::string_view bytes);
  CfbStream& encryptor();
  CfbStream& decryptor();

  /// Empty `der` changes nothing; otherwise a DER X.509 SubjectPublicKeyInfo
  /// holding an RSA key, read by read_rsa_public_key_der and held once, as
  /// the key that seals. Throws BerDecodeError ("BER decode error") and keeps
  /// the previous key when `der` is no such key.
  void load_peer_key(const std::string& der);

  /// key + iv (32 bytes) under the peer key with RSAES-OAEP/SHA-1; as long as
  /// the peer's modulus. Throws std::invalid_argument when the peer key is too
  /// short for 32 bytes ("RSA/OAEP-MGF1(SHA-1): message length of 32 exceeds
  /// the maximum of 22 for this public key" for a 512-bit key).
  std::string seal_session_key() const;

  /// Copies of the key and IV (16 bytes each).
  std::string key() const;
  std::string iv() const;

  /// The peer key loaded by load_peer_key as DER X.509 SubjectPublicKeyInfo;
  /// empty while it is the placeholder.
  std::string peer_key_der() const;
  /// Takes over another process's session: key and IV (16 bytes each), both
  /// streams at the positions given, and the peer key (`peer_der` as
  /// load_peer_key takes it). Throws as the constructor and load_peer_key do,
  /// and then changes nothing.
  void restore(std::string key, std::string iv, const CfbStream::Position& outgoing,
               const CfbStream::Position& inbound, const std::string& peer_der);

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// The raw 64-byte SHA-512 digest of `bytes`.
std::string sha512_digest(std::string_view bytes);
/// The raw 32-byte SHA-256 digest of `bytes` (which processors compute in
/// hardware: a checksum of megabytes costs a millisecond or two).
std::string sha256_digest(std::string_view bytes);

}  // namespace crypto
