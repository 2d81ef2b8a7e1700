#include "admin/admin_commands.hpp"

#include <cstdio>
#include <stdexcept>
#include <utility>
#include <vector>

#include "base/display_text.hpp"
#include "base/logger.hpp"
#include "network/address_pattern.hpp"

namespace admin {

namespace {

constexpr const char* help_text =
    "status | players | kick ID | ban PATTERN | unban PATTERN | bans | move HOST:PORT | help";

// Every string of an answer, names and echoed requests included: an answer
// is valid UTF-8 and, printed as it is, can't steer the operator's terminal.
std::string quoted(const std::string& text) { return "\"" + base::json_escape_for_display(text) + "\""; }

// Seconds with millisecond precision, as JSON numbers.
std::string seconds_text(std::int64_t milliseconds) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.3f", static_cast<double>(milliseconds) / 1000.0);
  return buffer;
}

std::string who(const PeerCredentials& asker) {
  return base::format_message("uid %d pid %d", asker.uid, asker.pid);
}

// The line's command and its argument; more than one argument is no command.
bool split_command(const std::string& line, std::string& name, std::string& argument) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  if (words.empty() || words.size() > 2) return false;
  name = words[0];
  argument = words.size() == 2 ? words[1] : std::string();
  return true;
}

// A user id as the players list shows it: 1 to 2^31 - 1 in decimal digits.
bool parse_user_id(const std::string& text, std::int32_t& id) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  const long long value = std::stoll(text);
  if (value < 1 || value > 0x7FFFFFFF) return false;
  id = static_cast<std::int32_t>(value);
  return true;
}

std::string sessions_json(const std::vector<network::PlayerView>& sessions) {
  std::string json = "[";
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    if (i > 0) json += ',';
    json += "{\"id\":" + std::to_string(sessions[i].id) + ",\"address\":" + quoted(sessions[i].address) + "}";
  }
  return json + "]";
}

}  // namespace

std::string error_answer(const std::string& message) { return "{\"ok\":false,\"error\":" + quoted(message) + "}"; }

AdminCommands::AdminCommands(network::Server& server, const game::AccountStore& accounts, std::int64_t started_ms,
                             MoveRequest move)
    : server_(server), accounts_(accounts), started_ms_(started_ms), move_(std::move(move)) {}

std::string AdminCommands::answer(const std::string& line, const PeerCredentials& asker) {
  std::string name;
  std::string argument;
  if (!split_command(line, name, argument)) return error_answer("expected a command and at most one argument");
  const bool takes_argument = name == "kick" || name == "ban" || name == "unban" || name == "move";
  if (takes_argument && argument.empty()) return error_answer(name + " needs an argument");
  if (!takes_argument && !argument.empty()) return error_answer(name + " takes no argument");
  if (name == "status") return status();
  if (name == "players") return players();
  if (name == "kick") return kick(argument, asker);
  if (name == "ban") return ban(argument, asker);
  if (name == "unban") return unban(argument, asker);
  if (name == "bans") return bans();
  if (name == "move") return move(argument, asker);
  if (name == "help") return "{\"ok\":true,\"commands\":" + quoted(help_text) + "}";
  return error_answer("unknown command: " + name + " (" + help_text + ")");
}

std::string AdminCommands::status() const {
  const base::Config& config = server_.config();
  return "{\"ok\":true,\"name\":" + quoted(config.server_name()) + ",\"version\":" + quoted(network::server_version()) +
         ",\"connections\":" + std::to_string(server_.count_active()) +
         ",\"capacity\":" + std::to_string(config.capacity()) + ",\"stage\":" + quoted(config.stage()) +
         ",\"uptime_seconds\":" + seconds_text(server_.steady_now_ms() - started_ms_) +
         ",\"accounts\":" + std::to_string(accounts_.account_count()) +
         ",\"bans\":" + std::to_string(server_.bans().size()) + "}";
}

std::string AdminCommands::players() const {
  const std::int64_t now_ms = server_.steady_now_ms();
  std::string json = "{\"ok\":true,\"players\":[";
  bool first = true;
  for (const auto& player : server_.players()) {
    if (!first) json += ',';
    first = false;
    const std::string name = player.id > 0 ? accounts_.name(static_cast<std::uint32_t>(player.id)) : std::string();
    json += "{\"id\":" + std::to_string(player.id) + ",\"name\":" + quoted(name) +
            ",\"address\":" + quoted(player.address) + ",\"udp_port\":" + std::to_string(player.udp_port) +
            ",\"state\":" + quoted(player.state) + ",\"encrypted\":" + (player.encrypted ? "true" : "false") +
            ",\"peer_encrypts\":" + (player.peer_encrypts ? "true" : "false") +
            ",\"connected_seconds\":" + seconds_text(now_ms - player.admitted_ms) +
            ",\"received_bytes\":" + std::to_string(player.received_bytes) +
            ",\"sent_bytes\":" + std::to_string(player.sent_bytes) +
            ",\"queued_bytes\":" + std::to_string(player.queued_bytes) + "}";
  }
  return json + "]}";
}

std::string AdminCommands::kick(const std::string& argument, const PeerCredentials& asker) {
  std::int32_t id = 0;
  if (!parse_user_id(argument, id)) return error_answer("not a user id: " + argument);
  const auto kicked = server_.kick(id);
  if (kicked.empty()) return error_answer("no player with id " + argument);
  for (const auto& session : kicked) {
    base::log_info("Kicked user %d from %s at the request of %s", session.id, session.address, who(asker));
  }
  return "{\"ok\":true,\"kicked\":" + sessions_json(kicked) + "}";
}

std::string AdminCommands::ban(const std::string& argument, const PeerCredentials& asker) {
  // The words of `--check`: a ban that can match nobody is a mistake, one
  // that matches everybody is kept but said.
  const network::PatternVerdict verdict = network::pattern_verdict(argument);
  if (verdict.reach == network::PatternReach::none) {
    return error_answer(base::quoted_for_display(argument) + verdict.words);
  }
  std::vector<network::PlayerView> closed;
  try {
    closed = server_.ban(argument);
  } catch (const std::invalid_argument& error) {
    return error_answer(error.what());
  }
  base::log_info("Banned %s at the request of %s: %d sessions closed", base::quoted_for_display(argument), who(asker), closed.size());
  std::string warning;
  if (verdict.reach == network::PatternReach::every) {
    warning = base::quoted_for_display(argument) + verdict.words;
    base::log_info("Ban %s", warning);
  }
  return "{\"ok\":true,\"pattern\":" + quoted(argument) + ",\"closed\":" + sessions_json(closed) +
         (warning.empty() ? std::string() : ",\"warning\":" + quoted(warning)) + "}";
}

std::string AdminCommands::unban(const std::string& argument, const PeerCredentials& asker) {
  if (!server_.unban(argument)) return error_answer("no ban " + argument);
  base::log_info("Unbanned %s at the request of %s", base::quoted_for_display(argument), who(asker));
  return "{\"ok\":true,\"pattern\":" + quoted(argument) + "}";
}

std::string AdminCommands::move(const std::string& argument, const PeerCredentials& asker) {
  if (!move_) return error_answer("this room can't be moved");
  base::log_info("Move to %s requested by %s", base::quoted_for_display(argument), who(asker));
  const std::string refused = move_(argument);
  if (!refused.empty()) return error_answer(refused);
  return "{\"ok\":true,\"moving_to\":" + quoted(argument) + "}";
}

std::string AdminCommands::bans() const {
  std::string json = "{\"ok\":true,\"bans\":[";
  const auto& patterns = server_.bans();
  for (std::size_t i = 0; i < patterns.size(); ++i) json += (i > 0 ? "," : "") + quoted(patterns[i]);
  return json + "]}";
}

}  // namespace admin
