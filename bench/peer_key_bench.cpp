// What reading a client's public key costs, on the keys a client may send and
// on hostile ones: crypto::check_peer_key (what a Register goes through),
// SessionCrypto::load_peer_key (what every login does with the stored key),
// and for comparison OpenSSL's general d2i_PUBKEY, which looks for a decoder
// among every provider's for each key. Then sealing the session key under a
// 2048-bit client key, what follows the load.
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "crypto/peer_key.hpp"
#include "crypto/session_crypto.hpp"

namespace {

void require(bool ok, const char* what) {
  if (!ok) {
    std::cerr << "peer_key_bench: " << what << " failed\n";
    std::exit(1);
  }
}

// The hostile keys are made byte by byte here, independently of the reader
// they measure.
std::string der_length(std::size_t size) {
  if (size < 0x80) return std::string(1, static_cast<char>(size));
  std::string bytes;
  for (; size > 0; size >>= 8) bytes.insert(bytes.begin(), static_cast<char>(size & 0xff));
  return static_cast<char>(0x80 | bytes.size()) + bytes;
}

std::string tlv(unsigned char tag, const std::string& content) {
  return static_cast<char>(tag) + der_length(content.size()) + content;
}

// A positive number of exactly `bits` bits, odd, as DER INTEGER content.
std::string odd_number(unsigned bits) {
  std::string bytes((bits + 7) / 8, '\0');
  bytes[0] = static_cast<char>(1u << ((bits - 1) % 8));
  bytes.back() = static_cast<char>(bytes.back() | 1);
  if (static_cast<unsigned char>(bytes[0]) & 0x80) bytes.insert(bytes.begin(), '\0');
  return bytes;
}

const std::string rsa_encryption_oid("\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01", 11);
const std::string unknown_oid("\x06\x03\x2a\x03\x04", 5);  // 1.2.3.4

std::string public_key_info(const std::string& algorithm_oid, const std::string& modulus,
                            const std::string& exponent) {
  const std::string algorithm = tlv(0x30, algorithm_oid + std::string("\x05\x00", 2));
  const std::string numbers = tlv(0x30, tlv(0x02, modulus) + tlv(0x02, exponent));
  return tlv(0x30, algorithm + tlv(0x03, std::string(1, '\0') + numbers));
}

std::string generated_public_der(const char* algorithm, unsigned rsa_bits) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
      EVP_PKEY_CTX_new_from_name(nullptr, algorithm, nullptr), EVP_PKEY_CTX_free);
  require(context && EVP_PKEY_keygen_init(context.get()) == 1, "EVP_PKEY_keygen_init");
  if (rsa_bits > 0) {
    require(EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), static_cast<int>(rsa_bits)) == 1, "key size");
  } else {
    require(EVP_PKEY_CTX_set_group_name(context.get(), "P-256") == 1, "curve");
  }
  EVP_PKEY* key = nullptr;
  require(EVP_PKEY_generate(context.get(), &key) == 1, "EVP_PKEY_generate");
  unsigned char* der = nullptr;
  const int size = i2d_PUBKEY(key, &der);
  require(size > 0, "i2d_PUBKEY");
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(size));
  OPENSSL_free(der);
  EVP_PKEY_free(key);
  return out;
}

struct Case {
  std::string name;
  std::string der;
};

std::vector<Case> cases() {
  const std::string client = generated_public_der("RSA", 2048);
  const std::string f4("\x01\x00\x01", 3);
  std::string padded_modulus = std::string(60000, '\0') + odd_number(2048);
  return {
      {"client_2048", client},
      {"client_2048_then_60KB", client + std::string(60000, 'P')},
      {"modulus_65536_exponent_65001_bits", public_key_info(rsa_encryption_oid, odd_number(65536), odd_number(65001))},
      {"modulus_261000_bits", public_key_info(rsa_encryption_oid, odd_number(261000), f4)},
      {"modulus_behind_60KB_of_zeros", public_key_info(rsa_encryption_oid, padded_modulus, f4)},
      {"ec_p256", generated_public_der("EC", 0)},
      {"unknown_algorithm", public_key_info(unknown_oid, odd_number(2048), f4)},
      {"truncated", client.substr(0, client.size() - 1)},
      {"1KB_of_text", std::string(1024, 'k')},
  };
}

void BM_CheckPeerKey(benchmark::State& state, const std::string& der) {
  for (auto _ : state) {
    try {
      benchmark::DoNotOptimize(crypto::check_peer_key(der));
    } catch (const std::exception&) {
    }
  }
}

void BM_LoadPeerKey(benchmark::State& state, const std::string& der) {
  crypto::SessionCrypto session(std::string(16, 'k'), std::string(16, 'i'));
  for (auto _ : state) {
    try {
      session.load_peer_key(der);
    } catch (const std::exception&) {
    }
  }
}

void BM_D2iPubkey(benchmark::State& state, const std::string& der) {
  for (auto _ : state) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
    benchmark::DoNotOptimize(key);
    EVP_PKEY_free(key);
  }
}

void BM_LoadAndSealUnderClientKey(benchmark::State& state, const std::string& der) {
  crypto::SessionCrypto session(std::string(16, 'k'), std::string(16, 'i'));
  for (auto _ : state) {
    session.load_peer_key(der);
    benchmark::DoNotOptimize(session.seal_session_key());
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<Case> keys = cases();
  for (const auto& c : keys) {
    benchmark::RegisterBenchmark(("BM_CheckPeerKey/" + c.name).c_str(), BM_CheckPeerKey, c.der)
        ->Unit(benchmark::kMicrosecond);
  }
  for (const auto& c : keys) {
    benchmark::RegisterBenchmark(("BM_LoadPeerKey/" + c.name).c_str(), BM_LoadPeerKey, c.der)
        ->Unit(benchmark::kMicrosecond);
  }
  for (const auto& c : keys) {
    benchmark::RegisterBenchmark(("BM_D2iPubkey/" + c.name).c_str(), BM_D2iPubkey, c.der)
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::RegisterBenchmark("BM_LoadAndSealUnderClientKey", BM_LoadAndSealUnderClientKey, keys.front().der)
      ->Unit(benchmark::kMicrosecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
