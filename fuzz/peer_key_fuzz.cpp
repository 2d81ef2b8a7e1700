// Gives the key check of Register arbitrary bytes. What it accepts must be
// what a session can use: a key that loads and seals the session key, and
// that the check accepts again unchanged. Seeds: public keys of our client
// key type, whole and cut, and with bytes after them.
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "client/client_key.hpp"
#include "crypto/peer_key.hpp"
#include "crypto/session_crypto.hpp"
#include "fuzz/fuzz_support.hpp"

namespace {

std::vector<std::string> make_seeds() {
  std::vector<std::string> seeds;
  for (const unsigned bits : {1024u, 2048u}) {
    const std::string der = ombrelin::client::ClientKey(bits).public_key_der();
    seeds.push_back(der);
    seeds.push_back(der + "trailing bytes");
    seeds.push_back(der.substr(0, der.size() / 2));
  }
  seeds.push_back("");
  return seeds;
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
  } catch (const std::exception&) {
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
