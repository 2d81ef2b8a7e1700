// Reads arbitrary bytes as the pieces of a room's state that one process
// image hands to the next: the first byte chooses the session decoder or the
// account store's. A session that decodes encodes back to the bytes it was
// read from, but for its group and send limit, which are every session's;
// a store that refuses its bytes keeps what it held.
// Seeds: states written by our encoders.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "game/account_store.hpp"
#include "network/encoding.hpp"
#include "network/session_state.hpp"
#include "network/session_values.hpp"

namespace {

network::SessionState sample_session() {
  network::SessionState state;
  state.descriptor = 9;
  state.values.id = 3;
  state.values.address = "127.0.0.1";
  state.key = std::string(16, 'k');
  state.iv = std::string(16, 'v');
  state.outgoing.partial_size = 5;
  state.unterminated = "half";
  state.queued = {{"payload", true}, {"plain", false}};
  state.login_grace_left_ms = 1000;
  return state;
}

std::vector<std::string> make_seeds() {
  std::string session;
  network::encode_session_state(session, sample_session());
  game::AccountStore store("account.db");
  const auto id = store.create_account("key");
  store.set_name(id, "name");
  store.set_offline(id);
  store.create_account("other");
  return {std::string(1, '\0') + session, std::string(1, '\1') + store.export_state()};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::write_seeds_if_asked(make_seeds);
  fuzz_support::silence_log_file();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    network::BodyReader reader(bytes);
    const auto state = network::read_session_state(reader);
    if (!state) return 0;
    std::string again;
    network::encode_session_state(again, *state);
    // The group and the send limit are written as every session's, whatever
    // the bytes held there: after the descriptor, the id, the address and
    // the UDP port.
    std::string read = bytes.substr(0, reader.consumed());
    const std::size_t group_at = 4 + 4 + network::encode_string(state->values.address).size() + 2;
    read.replace(group_at, 5,
                 network::encode_u8(network::session_broadcast_group) +
                     network::encode_u32(static_cast<std::uint32_t>(network::session_send_limit)));
    if (again != read) std::abort();
    return 0;
  }
  game::AccountStore store("account.db");
  store.create_account("kept");
  if (!store.restore_state(bytes) && store.account_count() != 1) std::abort();
  return 0;
}
