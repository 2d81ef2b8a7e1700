// Reads arbitrary bytes as the pieces of a room's state that one process
// image hands to the next: the first byte chooses the session's record or
// the account store's, and the state format (the current one or 1) it is
// read in. A record that decodes encodes back, in the current format, to
// bytes that read to the same fields; one read in the current format
// encodes back to the very bytes it was read from. A store that decodes is
// restored into a store without trouble.
// Seeds: records whose every field has a value of its own, written by our
// encoders.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "game/account_store.hpp"
#include "tests/support/record_fields.hpp"
#include "upgrade/account_record.hpp"
#include "upgrade/session_record.hpp"
#include "upgrade/upgrade_state.hpp"

namespace {

network::SessionState sample_session() {
  network::SessionState state;
  test_support::FillFields(upgrade::state_format_version, 0).value(state);
  state.key.resize(upgrade::cipher_block_bytes);
  state.iv.resize(upgrade::cipher_block_bytes);
  state.outgoing.partial_size %= upgrade::cipher_block_bytes;
  state.inbound.partial_size %= upgrade::cipher_block_bytes;
  return state;
}

std::vector<std::string> make_seeds() {
  std::string session;
  upgrade::encode_session_record(session, sample_session());
  game::AccountStoreState store;
  test_support::FillFields(upgrade::state_format_version, 1).value(store);
  return {std::string(1, '\0') + session, std::string(1, '\1') + upgrade::encode_account_store(store)};
}

// Aborts unless `record`, written in the current format, reads back to the same fields.
template <class Record>
void check_round_trip(const Record& record) {
  std::string again;
  upgrade::write_record(again, record, upgrade::state_format_version);
  upgrade::RecordReader reader(again);
  const auto read = upgrade::read_record<Record>(reader, upgrade::state_format_version);
  if (reader.overran() || !reader.empty()) std::abort();
  if (test_support::ListFields::of(read) != test_support::ListFields::of(record)) std::abort();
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
  const std::uint32_t format = data[0] & 2 ? 1 : upgrade::state_format_version;
  if (data[0] % 2 == 0) {
    upgrade::RecordReader reader(bytes);
    const auto state = upgrade::read_session_record(reader, format);
    if (!state) return 0;
    check_round_trip(*state);
    if (format == upgrade::state_format_version) {
      std::string again;
      upgrade::encode_session_record(again, *state);
      if (again != bytes.substr(0, reader.consumed())) std::abort();
    }
    return 0;
  }
  auto state = upgrade::read_account_store(bytes, format);
  if (!state) return 0;
  check_round_trip(*state);
  if (format == upgrade::state_format_version && upgrade::encode_account_store(*state) != bytes) std::abort();
  game::AccountStore store("account.db");
  store.restore_state(std::move(*state));
  return 0;
}
