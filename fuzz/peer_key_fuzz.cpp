// Gives the key check of Register arbitrary bytes. What it accepts must be
// what a session can use: a key that loads and seals the session key, and
// that the check accepts again unchanged. What it refuses, it refuses with
// "BER decode error" or a "peer key ..." bound, and leaves nothing on
// OpenSSL's error queue. Seeds: public keys of our client key type, whole and
// cut, with bytes after them, and rewritten with BER's indefinite lengths.
#include <openssl/err.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/client_key.hpp"
#include "crypto/peer_key.hpp"
#include "crypto/session_crypto.hpp"
#include "fuzz/fuzz_support.hpp"

namespace {

// `der` with its outer SEQUENCE's length made indefinite (a long-form length
// of two bytes, as every key of 1024 bits or more has).
std::string with_indefinite_outer_length(const std::string& der) {
  return std::string("\x30\x80", 2) + der.substr(4) + std::string(2, '\0');
}

std::vector<std::string> make_seeds() {
  std::vector<std::string> seeds;
  for (const unsigned bits : {1024u, 2048u}) {
    const std::string der = ombrelin::client::ClientKey(bits).public_key_der();
    seeds.push_back(der);
    seeds.push_back(der + "trailing bytes");
    seeds.push_back(der.substr(0, der.size() / 2));
    seeds.push_back(with_indefinite_outer_length(der));
  }
  seeds.push_back("");
  return seeds;
}

bool is_bound_error(const std::invalid_argument& error) {
  return std::string(error.what()).compare(0, 9, "peer key ") == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::write_seeds_if_asked(make_seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string der(reinterpret_cast<const char*>(data), size);
  std::string key;
  try {
    key = crypto::check_peer_key(der);
  } catch (const crypto::BerDecodeError& error) {
    if (std::string(error.what()) != "BER decode error" || ERR_peek_error() != 0) std::abort();
    return 0;
  } catch (const std::invalid_argument& error) {
    if (!is_bound_error(error) || ERR_peek_error() != 0) std::abort();
    return 0;
  }
  if (key.empty()) {
    if (!der.empty()) std::abort();
    return 0;
  }
  try {
    if (crypto::check_peer_key(key) != key) std::abort();
    crypto::SessionCrypto session;
    session.load_peer_key(key);
    if (session.seal_session_key().empty()) std::abort();
  } catch (const std::exception&) {
    std::abort();  // the check let through a key that a session cannot seal under
  }
  return 0;
}
