// Crypto++ and OpenSSL's libcrypto side by side on the same inputs, for the
// primitives on the server's paths: AES-128-CFB (full-block feedback, one
// continuous stream), RSA-3072 PSS/SHA-1 signatures (20-byte salt, exponent
// 17) and OAEP/SHA-1 sealing of a 32-byte session key. The two libraries'
// outputs are checked against each other before anything is timed.
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <cryptopp/aes.h>
#include <cryptopp/modes.h>
#include <cryptopp/oaep.h>
#include <cryptopp/osrng.h>
#include <cryptopp/pssr.h>
#include <cryptopp/queue.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace {

// Proves that the two libraries interoperate, then times the same operations through each. The
// main function runs check_agreement first, and a mismatch there ends the process through require
// before any timing starts. The RSA work shares one key pair that shared_key makes on its first
// use, which falls into that check and not into a timed loop. The CFB benchmarks keep one cipher
// running over one buffer, while signing and sealing set up their contexts again in each
// iteration.
constexpr unsigned modulus_bits = 3072;
constexpr unsigned public_exponent = 17;
// Equal to the SHA-1 digest length, which is the salt length Crypto++'s PSSR uses. Another value
// would make each library reject the other's signature.
constexpr int pss_salt_bytes = 20;
// Exactly 16 bytes, as is the IV: EVP_EncryptInit_ex takes bare pointers and reads as many bytes
// as the cipher needs, without a length to check.
const std::string aes_key = "0123456789abcdef";
const std::string aes_iv = "fedcba9876543210";

using CryptoppSigner = CryptoPP::RSASS<CryptoPP::PSSR, CryptoPP::SHA1>::Signer;
using CryptoppVerifier = CryptoPP::RSASS<CryptoPP::PSSR, CryptoPP::SHA1>::Verifier;
using CryptoppSealer = CryptoPP::RSAES<CryptoPP::OAEP<CryptoPP::SHA1>>::Encryptor;

// Exits rather than asserts, so the checks also hold in a build with NDEBUG.
void require(bool ok, const char* what) {
  if (!ok) {
    std::cerr << "crypto_libraries_bench: " << what << " failed\n";
    std::exit(1);
  }
}

// The pointer is borrowed from the string, so the string must outlive its use and not be resized
// meanwhile.
const auto* bytes_of(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Deterministic filler, so both libraries get identical input. The bytes run 5, 18, 31 and so on
// modulo 256, and repeat after 256 bytes.
std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(i * 13 + 5);
  return out;
}

// One key pair for both libraries: made by Crypto++, handed to OpenSSL as DER.
struct SharedKey {
  SharedKey() {
    CryptoPP::AutoSeededRandomPool rng;
    cryptopp_private.Initialize(rng, modulus_bits, public_exponent);
    std::string der;
    CryptoPP::StringSink sink(der);
    cryptopp_private.DEREncode(sink);
    // d2i_AutoPrivateKey advances the pointer it is given past the parsed bytes, so it gets this
    // separate variable.
    const unsigned char* p = bytes_of(der);
    openssl_key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size()));
    require(openssl_key != nullptr, "handing the key to OpenSSL");
  }
  ~SharedKey() { EVP_PKEY_free(openssl_key); }
  CryptoPP::InvertibleRSAFunction cryptopp_private;
  EVP_PKEY* openssl_key = nullptr;
};

// The local static is built on the first call only. Later calls return the same object, which
// keeps the slow 3072-bit generation out of the measurements.
const SharedKey& shared_key() {
  static const SharedKey key;
  return key;
}

// Holds one cipher context that is keyed once. The feedback state stays in it between calls to
// process, so successive calls continue a single stream.
class OpensslCfb {
public:
  OpensslCfb() : context_(EVP_CIPHER_CTX_new()) {
    // The cfb128 variant feeds back whole 16-byte blocks, as CFB_Mode does by default. The cfb8
    // variant would give different bytes and fail the CFB agreement check.
    require(EVP_EncryptInit_ex(context_, EVP_aes_128_cfb128(), nullptr, bytes_of(aes_key), bytes_of(aes_iv)) == 1,
            "EVP_EncryptInit_ex");
  }
  ~OpensslCfb() { EVP_CIPHER_CTX_free(context_); }
  // Encrypts in place. CFB yields as many bytes as it takes, so there is no padding to flush and
  // no final call.
  void process(unsigned char* data, std::size_t size) {
    int produced = 0;
    EVP_EncryptUpdate(context_, data, &produced, data, static_cast<int>(size));
  }

private:
  EVP_CIPHER_CTX* context_;
};

std::string openssl_pss_sign(EVP_PKEY* key, const std::string& message) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Set by EVP_DigestSignInit and owned by the digest context, so it must not be freed separately.
  EVP_PKEY_CTX* key_context = nullptr;
  require(EVP_DigestSignInit(context.get(), &key_context, EVP_sha1(), nullptr, key) == 1, "EVP_DigestSignInit");
  // The padding comes first because OpenSSL accepts a PSS salt length only once PSS padding is
  // selected.
  EVP_PKEY_CTX_set_rsa_padding(key_context, RSA_PKCS1_PSS_PADDING);
  EVP_PKEY_CTX_set_rsa_pss_saltlen(key_context, pss_salt_bytes);
  EVP_PKEY_CTX_set_rsa_mgf1_md(key_context, EVP_sha1());
  std::size_t length = 0;
  // With a null output this only reports the room needed, 384 bytes for a 3072-bit modulus. The
  // second call signs and sets the actual length.
  require(EVP_DigestSign(context.get(), nullptr, &length, bytes_of(message), message.size()) == 1, "EVP_DigestSign");
  std::string signature(length, '\0');
  require(EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(&signature[0]), &length, bytes_of(message),
                         message.size()) == 1,
          "EVP_DigestSign");
  signature.resize(length);
  return signature;
}

std::string openssl_oaep_seal(EVP_PKEY* key, const std::string& plaintext) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(EVP_PKEY_CTX_new(key, nullptr),
                                                                      EVP_PKEY_CTX_free);
  require(EVP_PKEY_encrypt_init(context.get()) == 1, "EVP_PKEY_encrypt_init");
  EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_OAEP_PADDING);
  // The OAEP digest and the MGF1 digest are both SHA-1, to match OAEP<SHA1> in Crypto++. With this
  // key a plaintext may have up to 384 - 2 * 20 - 2 = 342 bytes, so 32 fit.
  EVP_PKEY_CTX_set_rsa_oaep_md(context.get(), EVP_sha1());
  EVP_PKEY_CTX_set_rsa_mgf1_md(context.get(), EVP_sha1());
  std::size_t length = 0;
  require(EVP_PKEY_encrypt(context.get(), nullptr, &length, bytes_of(plaintext), plaintext.size()) == 1,
          "EVP_PKEY_encrypt");
  std::string sealed(length, '\0');
  require(EVP_PKEY_encrypt(context.get(), reinterpret_cast<unsigned char*>(&sealed[0]), &length, bytes_of(plaintext),
                           plaintext.size()) == 1,
          "EVP_PKEY_encrypt");
  sealed.resize(length);
  return sealed;
}

// Builds the generator and the signer on each call, so its timing includes setup, as that of
// openssl_pss_sign includes its context.
std::string cryptopp_pss_sign(const std::string& message) {
  CryptoPP::AutoSeededRandomPool rng;
  CryptoppSigner signer(shared_key().cryptopp_private);
  std::string signature(signer.MaxSignatureLength(), '\0');
  signature.resize(signer.SignMessage(rng, bytes_of(message), message.size(),
                                      reinterpret_cast<CryptoPP::byte*>(&signature[0])));
  return signature;
}

// Both ciphers give the same stream for pieces of every size; each library
// verifies the other's signature; Crypto++ opens what OpenSSL sealed.
void check_agreement() {
  const std::string plaintext = pattern(1000);
  CryptoPP::CFB_Mode<CryptoPP::AES>::Encryption cryptopp_cfb(bytes_of(aes_key), aes_key.size(), bytes_of(aes_iv));
  OpensslCfb openssl_cfb;
  std::string a = plaintext;
  std::string b = plaintext;
  // Pieces grow by one byte, so cuts fall at changing positions within the 16-byte blocks. Pieces
  // 1 to 44 cover 990 bytes, and the 45th is cut to the last 10.
  for (std::size_t offset = 0, piece = 1; offset < plaintext.size(); offset += piece, ++piece) {
    const std::size_t size = std::min(piece, plaintext.size() - offset);
    auto* pa = reinterpret_cast<CryptoPP::byte*>(&a[offset]);
    cryptopp_cfb.ProcessData(pa, pa, size);
    openssl_cfb.process(reinterpret_cast<unsigned char*>(&b[offset]), size);
  }
  require(a == b, "CFB agreement");

  const std::string message(384, 'm');
  const CryptoppVerifier verifier(shared_key().cryptopp_private);
  // The random salt makes every signature different, so the two can't be compared byte for byte.
  // Each is verified by the other library instead.
  const std::string by_openssl = openssl_pss_sign(shared_key().openssl_key, message);
  require(verifier.VerifyMessage(bytes_of(message), message.size(), bytes_of(by_openssl), by_openssl.size()),
          "Crypto++ verifying OpenSSL's signature");
  const std::string by_cryptopp = cryptopp_pss_sign(message);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_PKEY_CTX* key_context = nullptr;
  EVP_DigestVerifyInit(context.get(), &key_context, EVP_sha1(), nullptr, shared_key().openssl_key);
  EVP_PKEY_CTX_set_rsa_padding(key_context, RSA_PKCS1_PSS_PADDING);
  EVP_PKEY_CTX_set_rsa_pss_saltlen(key_context, pss_salt_bytes);
  require(EVP_DigestVerify(context.get(), bytes_of(by_cryptopp), by_cryptopp.size(), bytes_of(message),
                           message.size()) == 1,
          "OpenSSL verifying Crypto++'s signature");

  const std::string session_key = pattern(32);
  const std::string sealed = openssl_oaep_seal(shared_key().openssl_key, session_key);
  CryptoPP::AutoSeededRandomPool rng;
  const CryptoPP::RSAES<CryptoPP::OAEP<CryptoPP::SHA1>>::Decryptor opener(shared_key().cryptopp_private);
  // Sized for the longest possible plaintext. Only the first messageLength bytes are the opened
  // key, hence the substr below.
  std::string opened(opener.MaxPlaintextLength(sealed.size()), '\0');
  const auto result = opener.Decrypt(rng, bytes_of(sealed), sealed.size(), reinterpret_cast<CryptoPP::byte*>(&opened[0]));
  require(result.isValidCoding && opened.substr(0, result.messageLength) == session_key, "Crypto++ opening OpenSSL's seal");
}

void BM_Cfb_Cryptopp(benchmark::State& state) {
  CryptoPP::CFB_Mode<CryptoPP::AES>::Encryption cipher(bytes_of(aes_key), aes_key.size(), bytes_of(aes_iv));
  std::string data = pattern(static_cast<std::size_t>(state.range(0)));
  auto* p = reinterpret_cast<CryptoPP::byte*>(&data[0]);
  for (auto _ : state) {
    // Works in place, so each iteration encrypts the previous one's output.
    cipher.ProcessData(p, p, data.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
// Sizes that aren't multiples of 16 also exercise a stream resumed inside a block: with 24 bytes,
// every second iteration starts 8 bytes into one.
BENCHMARK(BM_Cfb_Cryptopp)->Arg(16)->Arg(24)->Arg(128)->Arg(160)->Arg(1500);

void BM_Cfb_Openssl(benchmark::State& state) {
  OpensslCfb cipher;
  std::string data = pattern(static_cast<std::size_t>(state.range(0)));
  auto* p = reinterpret_cast<unsigned char*>(&data[0]);
  for (auto _ : state) {
    cipher.process(p, data.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Cfb_Openssl)->Arg(16)->Arg(24)->Arg(128)->Arg(160)->Arg(1500);

void BM_PssSign3072_Cryptopp(benchmark::State& state) {
  const std::string message(384, 's');
  for (auto _ : state) benchmark::DoNotOptimize(cryptopp_pss_sign(message));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PssSign3072_Cryptopp)->Unit(benchmark::kMillisecond);

void BM_PssSign3072_Openssl(benchmark::State& state) {
  const std::string message(384, 's');
  // The key exists since check_agreement, so calling shared_key here costs only the check of its
  // static.
  for (auto _ : state) benchmark::DoNotOptimize(openssl_pss_sign(shared_key().openssl_key, message));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PssSign3072_Openssl)->Unit(benchmark::kMillisecond);

void BM_OaepSeal3072_Cryptopp(benchmark::State& state) {
  // Copies just the public part, the modulus and exponent, once and outside the timed loop.
  const CryptoPP::RSAFunction public_key(shared_key().cryptopp_private);
  const std::string session_key = pattern(32);
  for (auto _ : state) {
    // The generator and sealer are made per iteration because openssl_oaep_seal also creates its
    // context per call.
    CryptoPP::AutoSeededRandomPool rng;
    const CryptoppSealer sealer(public_key);
    std::string sealed(sealer.CiphertextLength(session_key.size()), '\0');
    sealer.Encrypt(rng, bytes_of(session_key), session_key.size(), reinterpret_cast<CryptoPP::byte*>(&sealed[0]));
    benchmark::DoNotOptimize(sealed);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OaepSeal3072_Cryptopp)->Unit(benchmark::kMicrosecond);

void BM_OaepSeal3072_Openssl(benchmark::State& state) {
  const std::string session_key = pattern(32);
  for (auto _ : state) benchmark::DoNotOptimize(openssl_oaep_seal(shared_key().openssl_key, session_key));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OaepSeal3072_Openssl)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  check_agreement();
  benchmark::Initialize(&argc, argv);
  // Initialize has removed the flags it knows from argv, so whatever is left is a mistake and
  // stops the run.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
