#include "upgrade/room_takeover.hpp"

#include <exception>
#include <future>
#include <set>
#include <utility>

#include <unistd.h>

#include <boost/asio/post.hpp>
#include <openssl/crypto.h>

#include "base/build_version.hpp"
#include "base/logger.hpp"
#include "base/stop_signals.hpp"
#include "network/encoding.hpp"
#include "upgrade/account_record.hpp"
#include "upgrade/state_mapping.hpp"

namespace upgrade {

void Takeover::refuse(const std::string& why) {
  if (state) {
    wipe(state->server_key_der);
    state.reset();
  }
  if (error.empty()) error = why;
}

void Takeover::wipe(std::string& bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

Takeover read_takeover(const Inheritance& inheritance) {
  Takeover takeover;
  takeover.inheritance = inheritance;
  std::string error;
  // Mapped, not copied: the state runs to megabytes, read while the room does not serve.
  auto mapping = StateMapping::open(inheritance.state_descriptor, max_state_bytes, error);
  if (!mapping) {
    takeover.error = error;
    return takeover;
  }
  ReadState read = read_upgrade_state(mapping->bytes());
  mapping.reset();
  takeover.state = std::move(read.state);
  takeover.error = read.error;
  return takeover;
}

std::unique_ptr<crypto::ServerKey> make_key(Takeover* takeover) {
  if (takeover && takeover->state) {
    try {
      auto key = std::make_unique<crypto::ServerKey>(crypto::ServerKey::FromPrivateKeyDer{},
                                                     takeover->state->server_key_der);
      Takeover::wipe(takeover->state->server_key_der);
      return key;
    } catch (const std::exception& error) {
      takeover->refuse(std::string("the server key does not decode: ") + error.what());
    }
  }
  return std::make_unique<crypto::ServerKey>();
}

UpgradeState export_room(network::Server& server, const game::AccountStore& accounts, const crypto::ServerKey& key) {
  UpgradeState state;
  // The accounts are written out on a thread of their own while the
  // sessions are exported on the loop: the two are the longest part of the
  // old image's share of the time the room does not serve, and they share
  // nothing (the store locks itself; the loop is paused).
  std::future<std::string> accounts_exported;
  {
    const base::StopSignalsBlocked blocked;
    accounts_exported =
        std::async(std::launch::async, [&accounts] { return encode_account_store(accounts.export_state()); });
  }
  try {
    state.from_version = base::build_version();
    state.config_json = encode_config(server.config());
    state.server_key_der = key.private_key_der();
    state.sessions = server.export_sessions();
    state.bans = server.bans();
    state.accounts = accounts_exported.get();
  } catch (...) {
    if (accounts_exported.valid()) accounts_exported.wait();
    OPENSSL_cleanse(state.server_key_der.data(), state.server_key_der.size());
    throw;
  }
  return state;
}

RestoredRoom restore_room(Takeover& takeover, network::Server& server, game::AccountStore& accounts,
                          const network::HandlerPtr& handler) {
  RestoredRoom restored;
  if (!takeover.state) {
    restored.lost = close_inherited_connections(takeover.inheritance.sockets);
    return restored;
  }
  // Rebuilt on a thread of its own while the sessions are taken over: the
  // two are the longest part of the time the room does not serve.
  std::future<bool> accounts_restored =
      std::async(std::launch::async, [&accounts, state = &*takeover.state] {
        auto read = read_account_store(state->accounts, state->format);
        if (!read) return false;
        accounts.restore_state(std::move(*read));
        return true;
      });
  // The bans first: no session taken over was banned (a ban closed it), and
  // none that comes later may pass one.
  for (const auto& pattern : takeover.state->bans) server.ban(pattern);
  restored.adopted = server.adopt_sessions(takeover.state->sessions, restored.lost);
  if (!accounts_restored.get()) {
    // Sessions without the accounts they play are of no use: they go as
    // those of an unreadable state do.
    restored.lost += server.drop_adopted();
    restored.adopted.clear();
    takeover.refuse("the accounts do not decode");
    return restored;
  }
  const std::set<std::int32_t> with_session(restored.adopted.begin(), restored.adopted.end());
  for (const std::uint32_t id : accounts.online_ids()) {
    if (with_session.count(static_cast<std::int32_t>(id)) != 0) continue;
    boost::asio::post(server.io_context(), [handler, id] {
      (*handler)(network::Command::disconnect_notice(network::encode_u32(id)));
    });
  }
  return restored;
}

void log_takeover(const Takeover& takeover, const RestoredRoom& restored, std::size_t accounts) {
  const double pause_ms =
      takeover.inheritance.paused_ns > 0
          ? static_cast<double>(monotonic_ns() - takeover.inheritance.paused_ns) / 1e6
          : 0.0;
  const std::string from = takeover.inheritance.from_version.empty() ? "?" : takeover.inheritance.from_version;
  if (!takeover.state) {
    base::log_error("Upgrade done without the room's state (%s): %s took over from %s on its sockets, closed %d "
                    "sessions and took no account; the room did not serve for %.1f ms",
                    takeover.error, base::build_version(), from, restored.lost, pause_ms);
    return;
  }
  base::log_info("Upgrade done: %s took over from %s as pid %d, %d sessions and %d accounts, %d sessions lost; the "
                 "room did not serve for %.1f ms",
                 base::build_version(), from, static_cast<int>(getpid()), restored.adopted.size(), accounts,
                 restored.lost, pause_ms);
}

void finish_takeover(Takeover& takeover) {
  if (takeover.state) {
    // Nothing of the keys or the sessions' output stays behind in the state.
    for (auto& session : takeover.state->sessions) {
      Takeover::wipe(session.key);
      Takeover::wipe(session.iv);
    }
    takeover.state.reset();
  }
  takeover.serving = true;
}

}  // namespace upgrade
