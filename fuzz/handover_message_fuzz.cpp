// Reads arbitrary bytes as what comes out of a hand-over's TLS channel, in
// pieces whose sizes the first byte chooses: every message read encodes back
// to the bytes it came from, the reader never keeps more than one message's
// bound plus a piece, and after a refusal it keeps refusing.
// Seeds: one conversation of every message, written by our encoder.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "move/handover_message_reader.hpp"
#include "move/handover_messages.hpp"

namespace {

std::vector<std::string> make_seeds() {
  move::Hello hello;
  hello.build_version = "0.2.0";
  hello.formats = {1, 2};
  hello.room_name = "Lobby";
  move::Accept accept;
  accept.format = 2;
  accept.nonce[0] = 1;
  move::State state;
  state.nonce = accept.nonce;
  state.format = 2;
  state.bytes = "state bytes";
  move::Serving serving;
  serving.nonce = accept.nonce;
  move::Go go;
  go.nonce = accept.nonce;
  move::Refuse refuse;
  refuse.reason = "this standby already has a room";
  move::Failed failed;
  failed.reason = "could not restore";
  move::TakeBack take_back;
  take_back.reason = "timed out";
  std::string conversation = std::string(1, '\x07');
  for (const move::HandoverMessage& message :
       std::vector<move::HandoverMessage>{hello, accept, state, serving, go, refuse, failed, take_back}) {
    conversation += move::encode_message(message);
  }
  return {conversation, std::string(1, '\0') + move::encode_message(hello)};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::write_seeds_if_asked(make_seeds);
  fuzz_support::silence_log_file();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  move::HandoverMessageReader reader;
  std::string read_back;
  bool refused = false;
  for (std::size_t at = 0; at < bytes.size() && !refused; at += piece) {
    reader.feed(std::string_view(bytes).substr(at, piece));
    for (;;) {
      auto found = reader.next();
      if (found.kind == move::HandoverMessageReader::Result::Kind::need_more) break;
      if (found.kind == move::HandoverMessageReader::Result::Kind::bad) {
        if (found.error.empty() || reader.next().kind != move::HandoverMessageReader::Result::Kind::bad) std::abort();
        refused = true;
        break;
      }
      read_back += move::encode_message(*found.message);
    }
    if (reader.pending_bytes() > move::handover_frame_header_bytes + move::max_handover_state_bytes + piece) {
      std::abort();
    }
  }
  // The messages read are the bytes they were read from, in order.
  if (bytes.compare(0, read_back.size(), read_back) != 0) std::abort();
  return 0;
}
