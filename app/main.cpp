// The server process: reads its arguments, builds the long-lived objects in
// order, picks the run mode, runs the network loop on this thread and tears
// down in reverse order.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <unistd.h>

#include <boost/asio/post.hpp>

#include "admin/operator_access.hpp"
#include "base/build_version.hpp"
#include "app/client_watcher.hpp"
#include "app/command_line.hpp"
#include "app/config_check.hpp"
#include "base/config.hpp"
#include "base/journal_stream.hpp"
#include "base/settings_table.hpp"
#include "app/config_reload.hpp"
#include "app/config_reloader.hpp"
#include "app/heap_trimmer.hpp"
#include "app/room_move.hpp"
#include "app/standby.hpp"
#include "base/logger.hpp"
#include "base/service_notice.hpp"
#include "base/shared_memory_probe.hpp"
#include "base/stop_signals.hpp"
#include "crypto/cfb_stream.hpp"
#include "crypto/server_key.hpp"
#include "game/account_store.hpp"
#include "game/command_handler.hpp"
#include "game/signing_pool.hpp"
#include "network/server.hpp"
#include "upgrade/inheritance.hpp"
#include "upgrade/live_upgrade.hpp"
#include "upgrade/next_image.hpp"
#include "upgrade/room_takeover.hpp"
#include "upgrade/takeover_channel.hpp"
#include "upgrade/upgrade_state.hpp"

namespace {

constexpr const char* account_store_name = "account.db";

// The line that says where the server can be reached.
std::string listening_line(const network::Server& server) {
  const auto tcp = server.tcp_endpoint();
  const auto udp = server.udp_endpoint();
  const std::string tcp_text = tcp.address().to_string() + ":" + std::to_string(tcp.port());
  const std::string udp_text = udp.address().to_string() + ":" + std::to_string(udp.port());
  if (tcp_text == udp_text) return "Listening on " + tcp_text + " (TCP and UDP)";
  return "Listening on " + tcp_text + " (TCP) and " + udp_text + " (UDP)";
}

// Runs on the loop thread once a SIGHUP's re-read is done: the new settings
// apply to every decision from the next one on.
void apply_reload(network::Server& server, const base::Config& reread) {
  app::log_problems_and_notes(reread);
  if (auto next = app::reloaded_config(server.config(), reread)) server.reconfigure(*next);
  base::notify_ready(listening_line(server));
}

// The settings a room taken over had in effect, with this host's own
// settings (the move's address and credentials) from ./config.json here.
base::Config room_settings_here(const std::string& carried_json) {
  const base::Config here("{}", base::default_config_path, base::Config::Report::keep);
  return upgrade::read_config(carried_json).with_host_settings(here);
}

// What a move hands the standby and how the room tells it is hosted.
app::RoomMove::Room app_move_room(network::Server& server, const game::AccountStore& accounts,
                                  const crypto::ServerKey& key, bool hosted) {
  app::RoomMove::Room room;
  room.export_state = [&server, &accounts, &key] { return upgrade::export_room(server, accounts, key); };
  room.hosted = hosted;
  room.ready_status = [&server] { return listening_line(server); };
  return room;
}

// Runs on the loop thread on SIGUSR1, which logrotate sends once it has moved the file away.
void reopen_log() {
  base::Logger::instance().reopen();
  base::log_info("Log file reopened");
}

// What a takeover that can't go on says to the image before, which then
// serves the room on; said as one line here (the image before logs the error).
void refuse_takeover(upgrade::TakeoverChannel& channel, const std::string& from_version, const std::string& why) {
  // Written before the refusal, so that it comes before the error line it causes.
  base::log_info("Upgrade refused: %s can't take the room over from %s: %s", base::build_version(),
                 from_version.empty() ? "?" : from_version, why);
  channel.refuse(why);
}

// Everything from the key to the end of the loop; every object it builds is
// destroyed, in reverse order of construction, before it returns or throws.
// With a takeover, the room of the image before goes on here; with a
// `channel` to it, only once the whole room is restored and it said go
// (false: refused, and the image before serves on); with a standby, the
// room moved here from another host, served only once the standby's go
// came. Whether the room was served.
bool serve(const base::Config& config, const std::string& started_binary, upgrade::Takeover* takeover,
           upgrade::TakeoverChannel* channel, app::Standby* standby = nullptr) {
  std::unique_ptr<crypto::ServerKey> key_holder = upgrade::make_key(takeover);
  const crypto::ServerKey& key = *key_holder;
  game::AccountStore accounts(account_store_name);
  auto server_holder = takeover ? std::make_unique<network::Server>(config, takeover->inheritance.sockets)
                                : std::make_unique<network::Server>(config);
  network::Server& server = *server_holder;
  // Declared after the server: joined before it goes, so that a signature
  // finished during teardown still finds the loop it is posted to.
  game::SigningPool signing_pool(key, game::default_signing_threads());
  // The handler reads the server's settings, so that a reload reaches it too.
  auto handler = std::make_shared<network::Handler>(
      game::CommandHandler(server, accounts, key, server.config(), game::utc_now, signing_pool.signer()));
  upgrade::RestoredRoom restored;
  if (takeover) restored = upgrade::restore_room(*takeover, server, accounts, handler);

  const bool hosted = takeover ? takeover->inheritance.hosted : base::probe_client();
  app::RoomMove room_move(server, app_move_room(server, accounts, key, hosted));
  // Declared after the server, the accounts and the pool it reads, so it goes
  // before them; and after the move its console command starts.
  admin::OperatorAccess operator_access(
      server, accounts, signing_pool,
      takeover ? admin::OperatorSockets{takeover->inheritance.admin_descriptor, takeover->inheritance.metrics_descriptor}
               : admin::OperatorSockets{},
      [&room_move](const std::string& target) { return room_move.request(target); });
  upgrade::LiveUpgrade::Room room;
  room.started_binary = started_binary;
  room.version = base::build_version();
  room.log_path = base::Logger::instance().file_path();
  room.hosted = hosted;
  room.ready_status = [&server] { return listening_line(server); };
  room.export_state = [&server, &accounts, &key] { return upgrade::export_room(server, accounts, key); };
  room.operator_sockets = [&operator_access] {
    const auto open = operator_access.sockets();
    return std::make_pair(open.admin, open.metrics);
  };
  room.confirm_timeout = upgrade::confirm_timeout_from_environment();
  upgrade::LiveUpgrade live_upgrade(server, std::move(room));

  // What a burst of handshakes and joins leaves free goes back to the system.
  app::HeapTrimmer heap_trimmer(server.io_context());

  // A SIGHUP's file is read and parsed on a thread of its own, so that a
  // large one never holds up the loop; declared after the server, so it is
  // joined before the server goes.
  app::ConfigReloader reloader(
      server.io_context(), [] { return base::Config("{}", base::default_config_path, base::Config::Report::keep); },
      [&server](const base::Config& reread) { apply_reload(server, reread); });
  // Ending the process from outside stops it the way the watcher does.
  base::StopSignals stop_signals(
      server.io_context(), [&server] { server.stop(); },
      [&reloader] {
        base::notify_reloading();
        reloader.request();
      },
      reopen_log, [&live_upgrade] { live_upgrade.request(); });

  // Declared after the server, so it is stopped and joined before the server goes.
  std::unique_ptr<app::ClientWatcher> watcher;
  if (hosted) {
    // Said, because a stale object or a test's makes a hand-started room hosted too.
    if (!takeover) {
      base::log_info("Hosted Mode: the object %s exists; the server stops when it is gone",
                     base::hosting_client_object_name);
    }
    watcher = std::make_unique<app::ClientWatcher>(
        [&server] {
          // Said and done on the loop: the watcher's thread writes no line of its own.
          boost::asio::post(server.io_context(), [&server] {
            base::log_info("The hosting client is gone (no object %s); stopping", base::hosting_client_object_name);
            server.stop();
          });
        },
        base::probe_client);
  } else if (!takeover) {
    base::log_info("Stand-alone Mode");
  }
  // Chosen once for the whole process: the library, the CPU and a check against OpenSSL decide.
  base::log_info("Outgoing streams: %s", crypto::CfbStream::default_engine_description());

  if (channel) {
    // The whole room or none of it: the image before still has all of it.
    if (!takeover->state) {
      refuse_takeover(*channel, takeover->inheritance.from_version, takeover->error);
      return false;
    }
    if (restored.lost > 0) {
      refuse_takeover(*channel, takeover->inheritance.from_version,
                      std::to_string(restored.lost) + " of " +
                          std::to_string(restored.lost + restored.adopted.size()) +
                          " sessions could not be taken over");
      return false;
    }
    if (channel->confirm() == upgrade::TakeoverChannel::Answer::closed_without_go) {
      base::log_info("Upgrade: the image before ended before its go; this one serves the room");
    }
    operator_access.own_files();
  }
  const std::string listening = listening_line(server);
  if (standby) {
    // The players' sockets are touched only from the go on.
    if (!standby->confirm(takeover->state ? "" : takeover->error)) return false;
    base::log_info("%s; %d sessions and %d accounts moved here from %s", listening, restored.adopted.size(),
                   accounts.account_count(), standby->sender());
    base::notify_ready("Moved here from " + standby->sender() + "; " + listening);
  } else if (takeover) {
    upgrade::log_takeover(*takeover, restored, takeover->state ? accounts.account_count() : 0);
    base::notify_ready("Upgraded to " + base::build_version() + "; " + listening);
  } else {
    base::log_info(listening);
    base::notify_ready(listening);
  }
  if (takeover) upgrade::finish_takeover(*takeover);
  server.run(handler);
  base::notify_stopping();
  return true;
}

// A standby's whole process: it waits for a room and serves the first that
// comes whole; its exit status.
int run_standby(const std::string& started_binary, const std::string& listen) {
  base::log_info("%s", app::server_banner);
  std::unique_ptr<app::Standby> standby;
  try {
    standby = std::make_unique<app::Standby>(base::Config("{}"), listen);
  } catch (const std::exception& error) {
    base::log_error("Standby not started: %s", error.what());
    return app::exit_failure_status;
  }
  for (;;) {
    std::optional<upgrade::Takeover> takeover = standby->wait_for_room();
    if (!takeover) return app::exit_success_status;
    const base::Config config = room_settings_here(takeover->state->config_json);
    try {
      if (serve(config, started_binary, &*takeover, nullptr, standby.get())) return app::exit_success_status;
    } catch (const std::exception& error) {
      if (takeover->serving) {
        base::notify_stopping();
        base::log_error(std::string(error.what()));
        base::log_info("Stop Server");
        return app::exit_failure_status;
      }
      // Built only in part: the sender gets it back.
      standby->confirm(std::string("the room could not be built: ") + error.what());
    }
    standby->release();
  }
}

// An image that could not take the room over says why, in the log it goes
// on and on standard error (the journal keeps both, whichever reaches it),
// before it exits: the players are gone with it.
void say_takeover_failed(const std::string& from_version, const std::string& why) {
  const std::string from = from_version.empty() ? "?" : from_version;
  const std::string message = "Upgrade failed: " + base::build_version() + " could not take over from " + from + ": " +
                              why + "; the room is closed";
  base::log_error(message);
  // A best effort message: standard error may be gone as well.
  std::cerr << (base::is_journal_stream(STDERR_FILENO) ? "<3>" : "") << "ombrelin-server: " << message << std::endl;
}

// The whole server process after the signal set-up; its exit status.
int run_server(const std::string& started_binary, const std::optional<upgrade::Inheritance>& inherited) {
  std::optional<upgrade::TakeoverChannel> channel;
  if (inherited && inherited->control_descriptor >= 0) channel.emplace(inherited->control_descriptor);
  std::optional<upgrade::Takeover> takeover;
  if (inherited) takeover = upgrade::read_takeover(*inherited);
  // The settings in effect in the image before, reloads included; without
  // its state, those of config.json.
  const base::Config config = takeover && takeover->state ? room_settings_here(takeover->state->config_json)
                                                         : base::Config("{}");
  // Nothing to take over: the image before still has the room, and keeps it.
  if (channel && takeover && !takeover->state) {
    refuse_takeover(*channel, takeover->inheritance.from_version, takeover->error);
    return app::exit_failure_status;
  }
  if (!takeover) base::log_info("%s", app::server_banner);
  try {
    if (!serve(config, started_binary, takeover ? &*takeover : nullptr, channel ? &*channel : nullptr)) {
      return app::exit_failure_status;
    }
  } catch (const std::exception& error) {
    if (takeover && !takeover->serving && channel) {
      refuse_takeover(*channel, takeover->inheritance.from_version, error.what());
      return app::exit_failure_status;
    }
    // A failed start or a failed run is a failure to whoever started us.
    base::notify_stopping();
    if (takeover && !takeover->serving) {
      say_takeover_failed(takeover->inheritance.from_version, error.what());
    } else {
      base::log_error(std::string(error.what()));
    }
    base::log_info("Stop Server");
    return app::exit_failure_status;
  }
  return app::exit_success_status;
}

// `status`, or a failure when what was printed did not reach standard
// output (a full disk, a closed pipe): a script must not take a check that
// it could not read for a pass.
int with_output_checked(int status) {
  std::cout.flush();
  if (std::cout && std::fflush(stdout) == 0 && !std::ferror(stdout)) return status;
  const int error = errno;
  // A best effort message: standard error may be gone as well.
  std::cerr << "ombrelin-server: can't write to standard output: " << std::strerror(error) << std::endl;
  return app::exit_failure_status;
}

// The actions that print and exit; nothing of the server is started.
int run_printing_action(const app::Invocation& invocation) {
  switch (invocation.action) {
    case app::Action::help:
      std::cout << app::usage_text();
      return with_output_checked(app::exit_success_status);
    case app::Action::version:
      std::cout << app::version_text();
      return with_output_checked(app::exit_success_status);
    case app::Action::help_config:
      std::cout << base::settings_reference_text();
      return with_output_checked(app::exit_success_status);
    case app::Action::check:
      return with_output_checked(app::check_config(base::default_config_path, std::cout, std::cerr));
    case app::Action::upgrade_check:
      return upgrade::upgrade_check(invocation.value, std::cerr);
    case app::Action::usage_error:
    case app::Action::serve:
    case app::Action::standby:
      break;
  }
  std::cerr << "ombrelin-server: " << invocation.problem << "\n\n" << app::usage_text();
  return app::exit_usage_status;
}

}  // namespace

int main(int argc, char** argv) {
  // A console whose reader has gone (a closed pipe) makes writes fail with
  // EPIPE, which the log ignores, instead of killing the process.
  std::signal(SIGPIPE, SIG_IGN);
  const app::Invocation invocation = app::parse_command_line(argc, argv);
  // Before anything reads or writes a file, so that ./config.json and ./log are the room's.
  if (!invocation.directory.empty() && invocation.action != app::Action::usage_error &&
      ::chdir(invocation.directory.c_str()) != 0) {
    std::cerr << "ombrelin-server: --dir " << invocation.directory << ": " << std::strerror(errno) << std::endl;
    return app::exit_failure_status;
  }
  // A check or a help text keeps the default dispositions: Ctrl-C and SIGTERM end it.
  if (invocation.action != app::Action::serve && invocation.action != app::Action::standby) {
    return run_printing_action(invocation);
  }
  // Before any thread exists, so that no thread but the loop's takes a stop signal.
  base::block_stop_signals();
  // Resolved now: a package upgrade replaces the file while we run.
  const std::string started_binary = upgrade::own_binary_path();
  try {
    // Taken before the log's first line: an image that took over goes on
    // writing the log of the one before.
    if (invocation.action == app::Action::standby) return run_standby(started_binary, invocation.value);
    const std::optional<upgrade::Inheritance> inherited = upgrade::take_inheritance();
    if (inherited && !inherited->log_path.empty()) base::Logger::continue_file(inherited->log_path);
    if (inherited && !inherited->problem.empty() && inherited->control_descriptor >= 0) {
      upgrade::TakeoverChannel channel(inherited->control_descriptor);
      refuse_takeover(channel, inherited->from_version, inherited->problem);
      return app::exit_failure_status;
    }
    if (inherited && !inherited->problem.empty()) {
      base::notify_stopping();
      say_takeover_failed(inherited->from_version, inherited->problem);
      return app::exit_failure_status;
    }
    return run_server(started_binary, inherited);
  } catch (const std::exception& error) {
    // The log itself failed (./log can't be created): say so where we still
    // can, and fail instead of aborting.
    std::cerr << "ombrelin-server: " << error.what() << std::endl;
    return app::exit_failure_status;
  }
}
