// Hands arbitrary chat messages to the command handler from a logged-in
// session, the way the server does: the handler reads the "private" list and
// relays the message, or drops it with one error line; whatever the text,
// nothing may crash, leak or be sent to the sender. Seeds: messages made by
// our chat encoder, and private lists.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "base/config.hpp"
#include "crypto/server_key.hpp"
#include "fuzz/fuzz_support.hpp"
#include "game/account_store.hpp"
#include "game/command_handler.hpp"
#include "game/messages.hpp"
#include "network/command.hpp"
#include "network/server.hpp"
#include "network/session.hpp"
#include "tools/chat_lines.hpp"

namespace {

/// A session that was never connected: what the handler needs of a sender.
class DetachedSession : public network::Session {
public:
  explicit DetachedSession(boost::asio::io_context& io_context) : network::Session(io_context) {
    begin_serving("127.0.0.1");
  }
  void start() override {}
};

std::vector<std::string> make_seeds() {
  return {
      tools::chat_message_json("hello"),
      tools::chat_message_json("to one", 1),
      "{\"message\":\"m\",\"private\":[1,2,1,\" 3 \",4294967295]}",
      "{\"message\":\"m\",\"private\":[-1]}",
      "{\"message\":\"m\",\"private\":{\"a\":\"1\",\"b\":\"2\"}}",
      "{\"message\":\"m\",\"private\":[[1]]} // comment",
      "[1,2,3]",
      "{\"private\":\"7\"}",
  };
}

struct Harness {
  Harness()
      : config((std::ofstream("config.json") << "{}", "{\"port\": 0}"), "config.json"),
        accounts("account.db"),
        server(config),
        key(1024),
        handler(server, accounts, key, config),
        sender(std::make_shared<DetachedSession>(session_loop)) {
    sender->set_id(static_cast<std::int32_t>(accounts.create_account("")));
  }

  base::Config config;
  game::AccountStore accounts;
  network::Server server;
  crypto::ServerKey key;
  game::CommandHandler handler;
  boost::asio::io_context session_loop;
  std::shared_ptr<DetachedSession> sender;
};

Harness& harness() {
  static Harness instance;
  return instance;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::write_seeds_if_asked(make_seeds);
  fuzz_support::silence_log_file();
  harness();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Harness& h = harness();
  h.handler(network::Command(game::header::Message, std::string(reinterpret_cast<const char*>(data), size), h.sender));
  // The sender is in no server's registry, so nothing may have been sent to it.
  if (h.sender->sent_bytes() != 0) std::abort();
  return 0;
}
