#include "upgrade/session_record.hpp"

namespace upgrade {

void encode_session_record(std::string& out, const network::SessionState& state) {
  write_record(out, state, state_format_version);
}

std::optional<network::SessionState> read_session_record(RecordReader& reader, std::uint32_t format) {
  auto state = read_record<network::SessionState>(reader, format);
  if (reader.overran()) return std::nullopt;
  return state;
}

}  // namespace upgrade
