#include "crypto/multi_buffer_aes.hpp"

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#ifdef OMBRELIN_HAVE_IPSEC_MB
#include <intel-ipsec-mb.h>
#endif

namespace crypto {

namespace {

#ifdef OMBRELIN_HAVE_IPSEC_MB

/// Set to "openssl" in the environment, the library is left unused (to compare the two).
constexpr const char* engine_variable = "OMBRELIN_CFB_ENGINE";

struct ManagerDeleter {
  void operator()(IMB_MGR* manager) const { free_mb_mgr(manager); }
};
using Manager = std::unique_ptr<IMB_MGR, ManagerDeleter>;

struct Probe {
  bool usable = false;
  std::string description;
};

const char* arch_name(IMB_ARCH arch) {
  switch (arch) {
    case IMB_ARCH_SSE:
      return "SSE";
    case IMB_ARCH_AVX:
      return "AVX";
    case IMB_ARCH_AVX2:
      return "AVX2";
    case IMB_ARCH_AVX512:
      return "AVX512";
    default:
      return "no AES instructions";
  }
}

// A manager set up for the best instruction set of this CPU; null when the
// library cannot have one or the CPU lacks the AES instructions (the
// library would then emulate them, far slower than OpenSSL).
Manager make_manager(IMB_ARCH* arch_out) {
  Manager manager(alloc_mb_mgr(0));
  if (!manager) return manager;
  IMB_ARCH arch = IMB_ARCH_NONE;
  init_mb_mgr_auto(manager.get(), &arch);
  if (arch_out != nullptr) *arch_out = arch;
  if (arch < IMB_ARCH_SSE || (manager->features & IMB_FEATURE_AESNI) == 0 || imb_get_errno(manager.get()) != 0) {
    manager.reset();
  }
  return manager;
}

IMB_MGR* thread_manager() {
  thread_local const Manager manager = make_manager(nullptr);
  if (!manager) throw std::runtime_error("MultiBufferAes: no manager for this thread");
  return manager.get();
}

// The jobs of one burst, set up once per thread: a burst reads only the
// fields that its jobs change, the rest stays as first set.
struct Burst {
  Burst() {
    std::memset(jobs.data(), 0, sizeof jobs);
    for (IMB_JOB& job : jobs) {
      job.key_len_in_bytes = IMB_KEY_128_BYTES;
      job.cipher_start_src_offset_in_bytes = 0;
      job.iv = zero_iv;
      job.iv_len_in_bytes = sizeof zero_iv;
      job.cipher_mode = IMB_CIPHER_CBC;
      job.cipher_direction = IMB_DIR_ENCRYPT;
      job.hash_alg = IMB_AUTH_NULL;
      job.chain_order = IMB_ORDER_CIPHER_HASH;
    }
  }
  static constexpr unsigned char zero_iv[16] = {};
  std::array<IMB_JOB, IMB_MAX_BURST_SIZE> jobs;
};

// The library's multi-buffer CBC keeps each lane's length in 16 bits, so a
// job of 64 KiB or more comes out wrong. A longer job goes in pieces, each in
// a burst of its own after the one before, chained to it by its IV: the last
// block that piece encrypted, which lies just before it.
constexpr std::size_t max_piece_bytes = 32 * 1024;

void submit(IMB_MGR* manager, Burst& burst, std::size_t n) {
  // The burst is synchronous: every job is done when it returns.
  const uint32_t done = IMB_SUBMIT_CIPHER_BURST_NOCHECK(manager, burst.jobs.data(), static_cast<uint32_t>(n),
                                                        IMB_CIPHER_CBC, IMB_DIR_ENCRYPT, IMB_KEY_128_BYTES);
  if (done != n) throw std::runtime_error("MultiBufferAes: a burst of AES-CBC jobs failed");
}

void run_jobs(IMB_MGR* manager, const MultiBufferAes::Job* jobs, std::size_t count) {
  thread_local Burst burst;
  for (std::size_t offset = 0;; offset += max_piece_bytes) {
    std::size_t n = 0;
    bool longer = false;
    for (std::size_t i = 0; i < count; ++i) {
      if (jobs[i].size <= offset) continue;
      const std::size_t left = jobs[i].size - offset;
      longer = longer || left > max_piece_bytes;
      IMB_JOB& job = burst.jobs[n];
      job.enc_keys = jobs[i].keys->bytes;
      job.dec_keys = jobs[i].keys->bytes;  // not read when encrypting
      job.src = jobs[i].blocks + offset;
      job.dst = jobs[i].blocks + offset;
      job.iv = offset == 0 ? Burst::zero_iv : jobs[i].blocks + offset - 16;
      job.msg_len_to_cipher_in_bytes = left < max_piece_bytes ? left : max_piece_bytes;
      if (++n == burst.jobs.size()) {
        submit(manager, burst, n);
        n = 0;
      }
    }
    if (n > 0) submit(manager, burst, n);
    if (!longer) return;
  }
}

// Three keys, one of them over several buffers of unequal length, against
// OpenSSL's AES-CBC: a library that computed anything else is not used.
bool agrees_with_openssl(IMB_MGR* manager) {
  constexpr std::size_t lanes = 3;
  const std::size_t sizes[lanes] = {16, 160, 48};
  std::vector<unsigned char> buffers[lanes];
  MultiBufferAes::KeySchedule schedules[lanes];
  MultiBufferAes::Job jobs[lanes];
  unsigned char keys[lanes][16];
  for (std::size_t lane = 0; lane < lanes; ++lane) {
    for (std::size_t i = 0; i < 16; ++i) keys[lane][i] = static_cast<unsigned char>(lane * 31 + i * 7 + 1);
    buffers[lane].resize(sizes[lane]);
    for (std::size_t i = 0; i < sizes[lane]; ++i) buffers[lane][i] = static_cast<unsigned char>(i * 13 + lane);
    unsigned char decryption_schedule[sizeof(MultiBufferAes::KeySchedule)];
    IMB_AES_KEYEXP_128(manager, keys[lane], schedules[lane].bytes, decryption_schedule);
    jobs[lane] = MultiBufferAes::Job{&schedules[lane], buffers[lane].data(), sizes[lane]};
  }
  std::vector<unsigned char> expected[lanes];
  for (std::size_t lane = 0; lane < lanes; ++lane) {
    expected[lane] = buffers[lane];
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    const unsigned char zero_iv[16] = {};
    int produced = 0;
    const bool ok = context != nullptr &&
                    EVP_EncryptInit_ex2(context, EVP_aes_128_cbc(), keys[lane], zero_iv, nullptr) == 1 &&
                    EVP_CIPHER_CTX_set_padding(context, 0) == 1 &&
                    EVP_EncryptUpdate(context, expected[lane].data(), &produced, expected[lane].data(),
                                      static_cast<int>(sizes[lane])) == 1;
    EVP_CIPHER_CTX_free(context);
    if (!ok) return false;
  }
  // One block alone, as a lone stream encrypts: CBC's first block from a zero IV is E(P1).
  unsigned char single[16];
  const unsigned char zero_block[16] = {};
  IMB_AES128_CFB_ONE(manager, single, zero_block, buffers[1].data(), schedules[1].bytes, sizeof single);
  if (std::memcmp(single, expected[1].data(), sizeof single) != 0) return false;
  // ECB over two blocks: the first is E(P1) again, the second E(P2).
  unsigned char two[32];
  std::memcpy(two, buffers[1].data(), sizeof two);
  unsigned char second[16];
  IMB_AES128_CFB_ONE(manager, second, zero_block, buffers[1].data() + 16, schedules[1].bytes, sizeof second);
  try {
    MultiBufferAes::ecb_encrypt(schedules[1], two, sizeof two);
  } catch (const std::exception&) {
    return false;
  }
  if (std::memcmp(two, single, 16) != 0 || std::memcmp(two + 16, second, 16) != 0) return false;
  try {
    run_jobs(manager, jobs, lanes);
  } catch (const std::exception&) {
    return false;
  }
  for (std::size_t lane = 0; lane < lanes; ++lane) {
    if (buffers[lane] != expected[lane]) return false;
  }
  return true;
}

const Probe& probe() {
  static const Probe result = [] {
    Probe p;
    const char* chosen = std::getenv(engine_variable);
    if (chosen != nullptr && std::strcmp(chosen, "openssl") == 0) {
      p.description = std::string("OpenSSL (") + engine_variable + "=openssl)";
      return p;
    }
    IMB_ARCH arch = IMB_ARCH_NONE;
    const Manager manager = make_manager(&arch);
    if (!manager) {
      p.description = std::string("OpenSSL (the multi-buffer library found ") + arch_name(arch) + ")";
      return p;
    }
    if (!agrees_with_openssl(manager.get())) {
      p.description = "OpenSSL (the multi-buffer library failed its check against OpenSSL)";
      return p;
    }
    p.usable = true;
    p.description = std::string("multi-buffer AES (Intel IPsec MB ") + imb_get_version_str() + ", " +
                    arch_name(arch) + ")";
    return p;
  }();
  return result;
}

#endif

}  // namespace

#ifdef OMBRELIN_HAVE_IPSEC_MB

bool MultiBufferAes::available() { return probe().usable; }

const std::string& MultiBufferAes::description() { return probe().description; }

void MultiBufferAes::expand_key(const unsigned char* key, KeySchedule& schedule) {
  KeySchedule decryption_schedule;
  IMB_AES_KEYEXP_128(thread_manager(), key, schedule.bytes, decryption_schedule.bytes);
  OPENSSL_cleanse(decryption_schedule.bytes, sizeof decryption_schedule.bytes);
}

void MultiBufferAes::cbc_encrypt(Job* jobs, std::size_t count) {
  if (count > 0) run_jobs(thread_manager(), jobs, count);
}

void MultiBufferAes::ecb_encrypt(const KeySchedule& keys, unsigned char* blocks, std::size_t size) {
  // ECB has no burst in this library: one job per piece, which the manager
  // runs at once. It refuses a job of 64 KiB or more, as CBC mangles one.
  IMB_MGR* const manager = thread_manager();
  for (std::size_t offset = 0; offset < size; offset += max_piece_bytes) {
    IMB_JOB* job = IMB_GET_NEXT_JOB(manager);
    std::memset(job, 0, sizeof *job);
    job->enc_keys = keys.bytes;
    job->dec_keys = keys.bytes;  // not read when encrypting
    job->key_len_in_bytes = IMB_KEY_128_BYTES;
    job->src = blocks + offset;
    job->dst = blocks + offset;
    job->msg_len_to_cipher_in_bytes = size - offset < max_piece_bytes ? size - offset : max_piece_bytes;
    job->cipher_mode = IMB_CIPHER_ECB;
    job->cipher_direction = IMB_DIR_ENCRYPT;
    job->hash_alg = IMB_AUTH_NULL;
    job->chain_order = IMB_ORDER_CIPHER_HASH;
    bool completed = false;
    for (IMB_JOB* done = IMB_SUBMIT_JOB(manager); done != nullptr; done = IMB_FLUSH_JOB(manager)) {
      if (done->status != IMB_STATUS_COMPLETED) throw std::runtime_error("MultiBufferAes: an AES-ECB job failed");
      completed = true;
    }
    if (!completed) throw std::runtime_error("MultiBufferAes: an AES-ECB job did not complete");
  }
}

void MultiBufferAes::encrypt_block(const KeySchedule& keys, const unsigned char* in, unsigned char* out) {
  // CFB over a zero block from IV `in` leaves E(in): one AES call, no job.
  static const unsigned char zero_block[16] = {};
  IMB_AES128_CFB_ONE(thread_manager(), out, zero_block, in, keys.bytes, sizeof zero_block);
}

#else

bool MultiBufferAes::available() { return false; }

const std::string& MultiBufferAes::description() {
  static const std::string text = "OpenSSL (built without the multi-buffer library)";
  return text;
}

void MultiBufferAes::expand_key(const unsigned char*, KeySchedule&) {
  throw std::logic_error("MultiBufferAes: built without the multi-buffer library");
}

void MultiBufferAes::cbc_encrypt(Job*, std::size_t) {
  throw std::logic_error("MultiBufferAes: built without the multi-buffer library");
}

void MultiBufferAes::encrypt_block(const KeySchedule&, const unsigned char*, unsigned char*) {
  throw std::logic_error("MultiBufferAes: built without the multi-buffer library");
}

void MultiBufferAes::ecb_encrypt(const KeySchedule&, unsigned char*, std::size_t) {
  throw std::logic_error("MultiBufferAes: built without the multi-buffer library");
}

#endif

}  // namespace crypto
