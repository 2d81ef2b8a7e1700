#pragma once

#include <cstddef>
#include <string>

#include "crypto/public_key_der.hpp"

namespace crypto {

/// A client key's modulus must have at least this many bits: shorter keys
/// protect nothing, and below 592 bits OAEP/SHA-1 cannot even carry the
/// 32 bytes of session key and IV.
constexpr unsigned min_peer_key_modulus_bits = 1024;
/// ... and at most this many: sealing under a key costs time that grows with
/// the cube of its size, on the loop thread that serves every player.
constexpr unsigned max_peer_key_modulus_bits = 8192;
/// The public exponent may have at most this many bits (65537 has 17).
constexpr unsigned max_peer_key_exponent_bits = 32;

/// Checks that `der` begins with a DER X.509 SubjectPublicKeyInfo holding an
/// RSA public key that is cheap and sound to seal under: a modulus of
/// min_peer_key_modulus_bits to max_peer_key_modulus_bits bits and an odd
/// exponent of 3 up to max_peer_key_exponent_bits bits, below the modulus.
/// Returns that key alone, re-encoded, so that nothing else the peer sent with
/// it is kept. An empty `der` is accepted and returned empty: it leaves a
/// session's peer key as is. Throws BerDecodeError ("BER decode error") for
/// bytes that are no such key (read_rsa_public_key_der says what it takes),
/// std::invalid_argument for a key outside the bounds; nothing is sealed or
/// signed either way.
std::string check_peer_key(const std::string& der);

}  // namespace crypto
