// Feeds one raw frame (terminator excluded) to the receive path: unstuff, then
// decode plain and with a decryptor. Also takes the input as a payload and
// checks that stuffing it and unstuffing the result gives it back. Run with OMBRELIN_WRITE_SEEDS=<dir> to
// write seed frames made by our own encoder into <dir> and exit.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "crypto/cfb_stream.hpp"
#include "network/frame.hpp"

namespace {

const char fuzz_key[] = "0123456789abcdef";
const char fuzz_iv[] = "fedcba9876543210";

void write_seeds(const std::string& dir) {
  crypto::CfbStream encryptor(crypto::CfbStream::Direction::encrypt, fuzz_key, fuzz_iv);
  const std::string bodies[] = {"", "AB", std::string(100, 'a'), std::string(300, '\x7E'), "{\"private\":[1,2]}"};
  int index = 0;
  for (const std::string& body : bodies) {
    const std::string payload = network::encode_payload(20, body);
    for (crypto::CfbStream* cipher : {static_cast<crypto::CfbStream*>(nullptr), &encryptor}) {
      std::string frame;
      network::append_frame(frame, payload, cipher);
      frame.pop_back();  // the fuzzer input is a raw frame, terminator excluded
      std::ofstream(dir + "/seed" + std::to_string(index++), std::ios::binary) << frame;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = std::getenv("OMBRELIN_WRITE_SEEDS")) {
    write_seeds(dir);
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string frame;
  network::append_frame(frame, input, nullptr);
  frame.pop_back();
  if (frame.find(network::frame_terminator) != std::string::npos || network::unstuff(frame) != input) {
    std::abort();
  }

  const std::string bytes = network::unstuff(input);
  network::decode_payload(bytes, nullptr);
  crypto::CfbStream decryptor(crypto::CfbStream::Direction::decrypt, fuzz_key, fuzz_iv);
  network::decode_payload(bytes, &decryptor);
  return 0;
}
