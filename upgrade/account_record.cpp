#include "upgrade/account_record.hpp"

#include "upgrade/upgrade_state.hpp"

namespace upgrade {

std::string encode_account_store(const game::AccountStoreState& state) {
  std::string out;
  out.reserve(encoded_bytes(state, state_format_version));
  write_record(out, state, state_format_version);
  return out;
}

std::optional<game::AccountStoreState> read_account_store(std::string_view bytes, std::uint32_t format) {
  RecordReader reader(bytes);
  auto state = read_record<game::AccountStoreState>(reader, format);
  if (reader.overran() || !reader.empty()) return std::nullopt;
  return state;
}

}  // namespace upgrade
