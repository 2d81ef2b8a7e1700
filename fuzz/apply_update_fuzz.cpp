// Applies arbitrary Join bodies to a live account store, for a user that
// exists, for id 0 and for an id nobody holds (the first byte chooses). After
// each, the store must still describe the user in a UserData body that our
// client's reader takes back whole, at the revision the store reports, with
// every text within its length limit. Seeds: Join bodies made by our client's
// body builder.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "client/messages.hpp"
#include "fuzz/fuzz_support.hpp"
#include "game/account_store.hpp"
#include "network/encoding.hpp"

namespace {

constexpr std::uint32_t missing_id = 0x7FFFFFF0u;

std::vector<std::string> make_seeds() {
  const std::string join = ombrelin::client::join_body({{163, "Alice"}, {164, "secret"}, {165, "hello there"}});
  return {
      std::string(1, '\1') + join,
      std::string(1, '\1') + ombrelin::client::join_body({{163, std::string(33, 'n')}, {7, "ignored"}, {165, ""}}),
      std::string(1, '\1') + join.substr(0, join.size() - 3),
      std::string(1, '\0') + join,
      std::string(1, '\2') + join,
      std::string(1, '\1') + network::encode_u16(163),
  };
}

game::AccountStore& store() {
  static game::AccountStore accounts("account.db");
  return accounts;
}

std::uint32_t live_id() {
  static const std::uint32_t id = [] {
    const std::uint32_t made = store().create_account("");
    store().set_online(made);
    store().set_udp_port(made, 40000);
    return made;
  }();
  return id;
}

bool within_limit(const ombrelin::client::UserProperty& entry) {
  switch (entry.key) {
    case game::property::name: return entry.text.size() <= game::max_name_bytes;
    case game::property::trip_code: return entry.text.size() == game::trip_code_chars;
    case game::property::free_text: return entry.text.size() <= game::max_free_text_bytes;
    default: return true;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::write_seeds_if_asked(make_seeds);
  fuzz_support::silence_log_file();
  live_id();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint32_t ids[] = {0, live_id(), missing_id};
  const std::uint32_t id = ids[data[0] % 3];
  const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  store().apply_update(id, body);

  const auto user = ombrelin::client::parse_user_data(store().updates_since(live_id(), 0));
  if (!user || user->id != live_id() || user->revision != static_cast<std::uint32_t>(store().revision(live_id()))) {
    std::abort();
  }
  for (const auto& entry : user->properties) {
    if (!within_limit(entry)) std::abort();
  }
  return 0;
}
