#pragma once

#include <cstddef>
#include <string>

namespace crypto {

/// AES-128 encryption from Intel's multi-buffer crypto library: key schedules,
/// and CBC encryption from a zero IV of many buffers at once, each under its
/// own key, which the library spreads over the lanes of its vector registers.
/// Present when the library was found at build time, the CPU has the AES
/// instructions and a self-check against OpenSSL's AES passed; each thread
/// uses a manager of its own.
class MultiBufferAes {
public:
  /// An expanded AES-128 encryption key, aligned as the library reads it.
  struct alignas(16) KeySchedule {
    unsigned char bytes[11 * 16];
  };
  /// One buffer to encrypt in place: `size` is a non-zero multiple of 16.
  struct Job {
    const KeySchedule* keys;
    unsigned char* blocks;
    std::size_t size;
  };

  /// True when this process can use the library (decided once, on first call).
  static bool available();
  /// Which library and instruction set are in use, or why none is.
  static const std::string& description();
  /// The schedule of a 16-byte `key`; only when available().
  static void expand_key(const unsigned char* key, KeySchedule& schedule);
  /// Runs every job, AES-CBC from a zero IV, in place; only when available().
  static void cbc_encrypt(Job* jobs, std::size_t count);
  /// AES-ECB over `size` bytes (a non-zero multiple of 16) in place, the
  /// blocks in flight together; only when available().
  static void ecb_encrypt(const KeySchedule& keys, unsigned char* blocks, std::size_t size);
  /// The AES encryption of one 16-byte block `in` into `out`; only when available().
  static void encrypt_block(const KeySchedule& keys, const unsigned char* in, unsigned char* out);
};

}  // namespace crypto
