// The client's copy of the protocol's numbers must be the server's: the
// client library can't include the server's headers, so the two lists are
// kept apart and compared here.

#include <gtest/gtest.h>

#include "client/protocol.hpp"
#include "game/account_store.hpp"
#include "game/messages.hpp"

namespace {

// Only the headers listed in the table are compared, so a header added to the protocol needs a row
// of its own here.
TEST(ClientProtocol, HeadersAreTheServers) {
  struct Case {
    const char* name;
    std::int32_t client_value;
    std::int32_t server_value;
  };
  // The last row is an error code rather than a header; the casts bring it to the table's signed
  // type so that it can share the loop.
  const Case cases[] = {
      {"Logout", client::header::Logout, game::header::Logout},
      {"Hello", client::header::Hello, game::header::Hello},
      {"CipherStart", client::header::CipherStart, game::header::CipherStart},
      {"Register", client::header::Register, game::header::Register},
      {"LoginAccepted", client::header::LoginAccepted, game::header::LoginAccepted},
      {"MoveRelay", client::header::MoveRelay, game::header::MoveRelay},
      {"Move", client::header::Move, game::header::Move},
      {"Login", client::header::Login, game::header::Login},
      {"LoginUnknown", client::header::LoginUnknown, game::header::LoginUnknown},
      {"Admitted", client::header::Admitted, game::header::Admitted},
      {"UserData", client::header::UserData, game::header::UserData},
      {"UserDataRequest", client::header::UserDataRequest, game::header::UserDataRequest},
      {"Revision", client::header::Revision, game::header::Revision},
      {"Refused", client::header::Refused, game::header::Refused},
      {"Error", client::header::Error, game::header::Error},
      {"Join", client::header::Join, game::header::Join},
      {"Stage", client::header::Stage, game::header::Stage},
      {"SetField", client::header::SetField, game::header::SetField},
      {"Message", client::header::Message, game::header::Message},
      {"MessageRelay", client::header::MessageRelay, game::header::MessageRelay},
      {"StatusQuery", client::header::StatusQuery, game::header::StatusQuery},
      {"error: unsupported version", static_cast<std::int32_t>(client::error_unsupported_version),
       static_cast<std::int32_t>(game::error_unsupported_version)},
  };
  for (const auto& c : cases) {
    // Without the trace a failure would show two numbers but not which row they belong to.
    SCOPED_TRACE(c.name);
    // A mismatch doesn't end the loop, so one run reports every header that differs.
    EXPECT_EQ(c.client_value, c.server_value);
  }
}

// Two text keys swapped on one side would still make well-formed bodies, with the texts filed
// under the wrong property. Such a mistake causes no parse error, which is why the numbers
// themselves are compared.
TEST(ClientProtocol, PropertyKeysAndLimitsAreTheServers) {
  // Keys and byte limits share one table, so both are held as std::size_t, whatever type each side
  // declares them with.
  struct Case {
    const char* name;
    std::size_t client_value;
    std::size_t server_value;
  };
  // Each row must name the same constant on both sides. As above, a property or limit without a
  // row goes unchecked.
  const Case cases[] = {
      {"online", client::property::online, game::property::online},
      {"name", client::property::name, game::property::name},
      {"trip_code", client::property::trip_code, game::property::trip_code},
      {"free_text", client::property::free_text, game::property::free_text},
      {"address", client::property::address, game::property::address},
      {"udp_port", client::property::udp_port, game::property::udp_port},
      {"name bytes", client::max_name_bytes, game::max_name_bytes},
      {"trip secret bytes", client::max_trip_secret_bytes, game::max_trip_secret_bytes},
      {"free text bytes", client::max_free_text_bytes, game::max_free_text_bytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.client_value, c.server_value);
  }
}

}  // namespace
