// Feeds one raw frame (terminator excluded) to the receive path: unstuff, then
// decode plain and with a decryptor. Also takes the input as a payload and
// checks that stuffing it and unstuffing the result gives it back. Seeds: raw
// frames made by our own encoder, plain and encrypted.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "crypto/cfb_stream.hpp"
#include "fuzz/fuzz_support.hpp"
#include "network/frame.hpp"

namespace {

const char fuzz_key[] = "0123456789abcdef";
const char fuzz_iv[] = "fedcba9876543210";

std::vector<std::string> make_seeds() {
  std::vector<std::string> seeds;
  crypto::CfbStream encryptor(crypto::CfbStream::Direction::encrypt, fuzz_key, fuzz_iv);
  const std::string bodies[] = {"", "AB", std::string(100, 'a'), std::string(300, '\x7E'), "{\"private\":[1,2]}"};
  for (const std::string& body : bodies) {
    const std::string payload = network::encode_payload(20, body);
    for (crypto::CfbStream* cipher : {static_cast<crypto::CfbStream*>(nullptr), &encryptor}) {
      std::string frame;
      network::append_frame(frame, payload, cipher);
      frame.pop_back();  // the fuzzer input is a raw frame, terminator excluded
      seeds.push_back(frame);
    }
  }
  return seeds;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::write_seeds_if_asked(make_seeds);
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
