#include "tools/cli_arguments.hpp"

#include <cctype>
#include <limits>

namespace tools {

namespace {

// Accepts plain digits only: a sign, a space or an empty text gives nothing. The limit of 10
// characters bounds the sum before it is compared with max, and leading zeros count towards it, so
// "00000000001" is refused. With max 65535, "70000" grows through 7, 70, 700 and 7000 to 70000 and
// is then refused.
std::optional<unsigned long> parse_decimal(const std::string& text, unsigned long max) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  unsigned long value = 0;
  for (char c : text) {
    // isdigit is undefined for negative values, which a plain char can hold for bytes above 127,
    // hence the cast.
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  if (value > max) return std::nullopt;
  return value;
}

// Reads the value of an option that takes one; sets `error` when it is missing.
bool take_value(const std::vector<std::string>& arguments, std::size_t& i, std::string& value,
                std::string& error) {
  // On entry i stands on the option itself, so an option that is the last word has nothing to
  // take.
  if (i + 1 >= arguments.size()) {
    error = "option " + arguments[i] + " needs a value";
    return false;
  }
  // Moves the caller's index onto the value, and the caller's own ++i then steps past it. The
  // value is taken whatever it looks like: "--name --raw" gives the name "--raw".
  value = arguments[++i];
  return true;
}

// Reads --timeout's value, a number of milliseconds above 0; sets `error`
// when it is missing or no such number.
bool take_timeout(const std::vector<std::string>& arguments, std::size_t& i, std::chrono::milliseconds& timeout,
                  std::string& error) {
  std::string value;
  if (!take_value(arguments, i, value, error)) return false;
  const auto ms = parse_decimal(value, std::numeric_limits<std::int32_t>::max());
  // Not a number and zero share one message. Anything above 2147483647 also ends here, because
  // parse_decimal returns nothing for it.
  if (!ms || *ms == 0) {
    error = "--timeout takes a number of milliseconds above 0, not \"" + value + "\"";
    return false;
  }
  // Written only on success, so after a failure the caller's default is still in place.
  timeout = std::chrono::milliseconds(*ms);
  return true;
}

// Options and the endpoint may come in any order. The loop condition ends the reading as soon as
// an error is set or help is asked for, so later words can't replace the first message.
void parse_status_or_chat(const std::vector<std::string>& arguments, CliArguments& parsed) {
  const bool chat = parsed.subcommand == Subcommand::chat;
  // Set before the loop so that --timeout can override it.
  parsed.timeout = chat ? default_chat_timeout : default_status_timeout;
  bool have_endpoint = false;
  bool have_name = false;
  for (std::size_t i = 1; i < arguments.size() && parsed.error.empty() && !parsed.help; ++i) {
    const std::string& argument = arguments[i];
    std::string value;
    if (argument == "--help" || argument == "-h") {
      parsed.help = true;
    } else if (!chat && argument == "--raw") {
      parsed.raw = true;
    } else if (argument == "--timeout") {
      // The helper has already set the error, so leaving the loop is enough.
      if (!take_timeout(arguments, i, parsed.timeout, parsed.error)) break;
    } else if (chat && argument == "--rate") {
      if (!take_value(arguments, i, value, parsed.error)) break;
      const auto budget = parse_decimal(value, std::numeric_limits<std::int32_t>::max());
      // Only an unreadable number is refused: unlike --timeout, --rate takes 0, which turns pacing
      // off.
      if (!budget) {
        parsed.error = "--rate takes a number of bytes per second (0 for no pacing), not \"" + value + "\"";
      } else {
        // The cast loses nothing, since parse_decimal allowed at most 2147483647.
        parsed.rate_budget = static_cast<std::uint32_t>(*budget);
      }
    } else if (chat && argument == "--name") {
      if (!take_value(arguments, i, value, parsed.error)) break;
      // The size counts bytes, not letters: 20 letters of two UTF-8 bytes each make 40 and are
      // refused.
      if (value.empty() || value.size() > max_name_bytes) {
        parsed.error = "--name takes a name of 1 to 32 bytes";
      } else {
        // A repeated --name replaces the earlier one.
        parsed.name = value;
        have_name = true;
      }
    } else if (!argument.empty() && argument[0] == '-' && argument != "-") {
      // Options of the other subcommand end here too, such as --raw given to chat or --rate given
      // to status. A lone "-" or an empty word is not taken for an option and goes on to the
      // endpoint branches.
      parsed.error = "unknown option " + argument;
    } else if (have_endpoint) {
      parsed.error = "unexpected argument \"" + argument + "\"";
    } else if (const auto endpoint = parse_endpoint(argument)) {
      parsed.endpoint = *endpoint;
      have_endpoint = true;
    } else {
      parsed.error = "not HOST[:PORT] with a port from 1 to 65535: \"" + argument + "\"";
    }
  }
  // Can be checked only after the loop, as --name may be the last option. It is skipped for help,
  // so "chat --help" works without a name.
  if (parsed.error.empty() && !parsed.help && chat && !have_name) parsed.error = "chat needs --name NAME";
}

// Reads options only in front of the command. From the command's first word on, everything is kept
// untouched, so in "host ls --help" the --help belongs to ls.
void parse_host(const std::vector<std::string>& arguments, CliArguments& parsed) {
  std::size_t i = 1;
  for (; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--") {
      // Steps over the "--" so it doesn't become part of the command. What follows may then begin
      // with a dash.
      ++i;
      break;
    }
    if (argument == "--help" || argument == "-h") {
      parsed.help = true;
      return;
    }
    if (!argument.empty() && argument[0] == '-') {
      parsed.error = "unknown option " + argument;
      return;
    }
    break;  // the command starts here
  }
  // When no words are left, i equals the size, the range is empty and the check below reports it.
  parsed.command.assign(arguments.begin() + static_cast<std::ptrdiff_t>(i), arguments.end());
  if (parsed.command.empty()) parsed.error = "host needs a command to run: host -- COMMAND...";
}

// Gathers the words that are not options, then splits them: the first is the target, the rest are
// the admin command.
void parse_admin_or_top(const std::vector<std::string>& arguments, CliArguments& parsed) {
  const bool top = parsed.subcommand == Subcommand::top;
  parsed.timeout = default_admin_timeout;
  std::vector<std::string> words;
  for (std::size_t i = 1; i < arguments.size() && parsed.error.empty() && !parsed.help; ++i) {
    const std::string& argument = arguments[i];
    std::string value;
    // Options come before the command: a pattern or a name after it is the command's.
    if (!top && words.size() >= 2) {
      // With the target and the command word read, admin takes everything else as it stands:
      // "admin room ban -x*" keeps "-x*" as the pattern, and a --json placed here would go to the
      // console as well.
      words.push_back(argument);
    } else if (argument == "--help" || argument == "-h") {
      parsed.help = true;
    } else if (!top && argument == "--json") {
      parsed.json = true;
    } else if (argument == "--timeout") {
      if (!take_timeout(arguments, i, parsed.timeout, parsed.error)) break;
    } else if (top && argument == "--count") {
      if (!take_value(arguments, i, value, parsed.error)) break;
      const auto count = parse_decimal(value, std::numeric_limits<std::int32_t>::max());
      // Zero is refused because frames uses 0 to mean no limit.
      if (!count || *count == 0) {
        parsed.error = "--count takes a number of frames above 0, not \"" + value + "\"";
      } else {
        parsed.frames = static_cast<std::uint32_t>(*count);
      }
    } else if (words.empty() && !argument.empty() && argument[0] == '-') {
      // Applies only before the target. After it, a dash word that matches no option joins the
      // words, and for top it is then reported as an unexpected argument.
      parsed.error = "unknown option " + argument;
    } else {
      words.push_back(argument);
    }
  }
  // Without this return, a missing target would overwrite the loop's error, and "admin --help"
  // would be reported as incomplete.
  if (!parsed.error.empty() || parsed.help) return;
  if (words.empty()) {
    parsed.error = std::string(top ? "top" : "admin") + " needs the room's directory or its admin socket";
    return;
  }
  parsed.admin_target = words[0];
  // With only a target given, begin() + 1 equals end() and the command stays empty.
  parsed.admin_command.assign(words.begin() + 1, words.end());
  if (top && !parsed.admin_command.empty()) {
    parsed.error = "unexpected argument \"" + parsed.admin_command[0] + "\"";
  } else if (!top && parsed.admin_command.empty()) {
    // Only the absence of a command is caught here; the word itself is not compared with this
    // list.
    parsed.error = "admin needs a command: status, players, kick ID, ban PATTERN, unban PATTERN or bans";
  }
}

}  // namespace

std::optional<Endpoint> parse_endpoint(const std::string& text) {
  if (text.empty()) return std::nullopt;
  Endpoint endpoint;
  if (text.front() == '[') {
    // An IPv6 address in brackets, so that its colons are not the port's.
    const auto close = text.find(']');
    if (close == std::string::npos || close == 1) return std::nullopt;
    endpoint.host = text.substr(1, close - 1);
    if (close + 1 == text.size()) return endpoint;
    if (text[close + 1] != ':') return std::nullopt;
    const auto port = parse_decimal(text.substr(close + 2), 65535);
    if (!port || *port == 0) return std::nullopt;
    endpoint.port = static_cast<std::uint16_t>(*port);
    return endpoint;
  }
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) {
    endpoint.host = text;
    return endpoint;
  }
  // An IPv6 address without brackets: its last group would read as the port.
  if (text.find(':') != colon) return std::nullopt;
  const auto port = parse_decimal(text.substr(colon + 1), 65535);
  if (!port || *port == 0) return std::nullopt;
  endpoint.port = static_cast<std::uint16_t>(*port);
  if (colon > 0) endpoint.host = text.substr(0, colon);
  return endpoint;
}

CliArguments parse_arguments(const std::vector<std::string>& arguments) {
  CliArguments parsed;
  if (arguments.empty()) {
    parsed.error = "missing subcommand";
    return parsed;
  }
  const std::string& first = arguments[0];
  if (first == "--help" || first == "-h" || first == "help") {
    parsed.help = true;
    if (arguments.size() > 1) {
      parsed.subcommand = parse_arguments({arguments[1], "--help"}).subcommand;
    }
    return parsed;
  }
  if (first == "status") {
    // Must be set before the call, because the parser reads it to choose between status and chat.
    // It also stays set after an error, so the caller can show the matching usage text.
    parsed.subcommand = Subcommand::status;
    parse_status_or_chat(arguments, parsed);
  } else if (first == "chat") {
    parsed.subcommand = Subcommand::chat;
    parse_status_or_chat(arguments, parsed);
  } else if (first == "host") {
    parsed.subcommand = Subcommand::host;
    parse_host(arguments, parsed);
  } else if (first == "admin" || first == "top") {
    parsed.subcommand = first == "admin" ? Subcommand::admin : Subcommand::top;
    parse_admin_or_top(arguments, parsed);
  } else {
    // The subcommand stays none here, which selects the general usage text.
    parsed.error = "unknown subcommand \"" + first + "\"";
  }
  return parsed;
}

namespace {

// One subcommand's help: its line of arguments and what follows it.
struct SubcommandHelp {
  Subcommand subcommand;
  const char* name;
  const char* synopsis;
  const char* text;
};

const SubcommandHelp subcommand_help[] = {
    {Subcommand::status, "status", "ombrelin-cli status [HOST[:PORT]] [--raw] [--timeout MS]",
     "Asks the server at HOST:PORT (default 127.0.0.1:39390) for its status over\n"
     "UDP and prints the answer: name, version, connected players, capacity, stage.\n"
     "\n"
     "  --raw          print the answer exactly as received instead of pretty JSON\n"
     "  --timeout MS   how long to wait for the answer (default 2000)\n"
     "\n"
     "Exits with 1 when no answer comes in time.\n"},
    {Subcommand::chat, "chat", "ombrelin-cli chat [HOST[:PORT]] --name NAME [--rate BYTES] [--timeout MS]",
     "Logs in to the server at HOST:PORT (default 127.0.0.1:39390) as a new player\n"
     "called NAME (1 to 32 bytes), prints what the room says and who comes, goes\n"
     "and renames, and sends every line typed on standard input as a chat message.\n"
     "\n"
     "  --name NAME    the name to join with\n"
     "  --rate BYTES   keep what is sent within the server's receive limit of BYTES per\n"
     "                 second (default 60, the server's default; 0: no pacing). The\n"
     "                 300-byte key sent when logging in then waits a few seconds.\n"
     "  --timeout MS   how long to wait for each answer of the login (default 10000)\n"
     "\n"
     "Input lines:\n"
     "  TEXT           say TEXT to the room\n"
     "  /to NAME TEXT  say TEXT to the user online of that name only\n"
     "  /to ID TEXT    say TEXT to user ID only (also /to #ID TEXT)\n"
     "  /who           list who is here\n"
     "  /name NEW      change your name\n"
     "  /help          list these commands\n"
     "  /quit          leave (so does end of input)\n"
     "\n"
     "Messages go out as the JSON text {\"text\":\"...\"}, with \"private\":[ID] for /to.\n"},
    {Subcommand::host, "host", "ombrelin-cli host [--] COMMAND [ARGUMENTS...]",
     "Plays the game client that hosts a server: creates the shared-memory object\n"
     "KAV_SERVER_WITH_CLIENT, runs COMMAND (typically ombrelin-server), and removes\n"
     "the object when COMMAND ends or when this program gets SIGINT or SIGTERM (it\n"
     "passes the signal on to COMMAND). A server started this way stops by itself\n"
     "about 4 seconds after the object is gone.\n"
     "\n"
     "Exits with COMMAND's exit status (128 + N when COMMAND was ended by signal N).\n"},
    {Subcommand::admin, "admin", "ombrelin-cli admin [--json] [--timeout MS] DIR_OR_SOCKET COMMAND [ARGUMENT]",
     "Sends COMMAND to the admin console of the room in directory DIR (its socket is\n"
     "the admin_socket of DIR/config.json, by default DIR/admin.sock), or at the\n"
     "socket SOCKET, and prints the answer. Only who may open the socket (by default\n"
     "the room's own user) may use it.\n"
     "\n"
     "Commands:\n"
     "  status         name, version, players, capacity, stage, uptime, accounts, bans\n"
     "  players        every connection: id, name, address, UDP port, handshake state,\n"
     "                 encrypted or not, connected for, bytes in and out, bytes queued\n"
     "  kick ID        closes user ID's connection (its ordinary logout)\n"
     "  ban PATTERN    closes every connection whose address matches PATTERN ('*' any\n"
     "                 run, '?' one character) and refuses them until the room stops\n"
     "  unban PATTERN  lifts a ban\n"
     "  bans           the bans in force\n"
     "  move HOST:PORT hands the room, its players connected, to the standby at\n"
     "                 HOST:PORT on another host (ombrelin-server --standby); the\n"
     "                 outcome is in the room's log\n"
     "\n"
     "  --json         print the console's JSON answer as it came\n"
     "  --timeout MS   how long to wait for the answer (default 5000)\n"
     "\n"
     "Exits with 1 when the console can't be reached or refuses the command.\n"},
    {Subcommand::top, "top", "ombrelin-cli top [--count N] [--timeout MS] DIR_OR_SOCKET",
     "Shows the room's status and its players with the bytes each sends and\n"
     "receives a second, from its admin console (see admin), refreshed every second\n"
     "until interrupted.\n"
     "\n"
     "  --count N      leave after N frames\n"
     "  --timeout MS   how long to wait for each answer (default 5000)\n"},
};

const char* const overview =
    "  status [HOST[:PORT]]             ask a server for its status over UDP\n"
    "  chat [HOST[:PORT]] --name NAME   join a server's room and chat\n"
    "  host -- COMMAND...               run COMMAND as a hosted server\n"
    "  admin DIR_OR_SOCKET COMMAND      use a room's admin console (players, kick, ban...)\n"
    "  top DIR_OR_SOCKET                watch a room's players and rates\n";

}  // namespace

std::string usage(Subcommand subcommand) {
  for (const auto& help : subcommand_help) {
    if (help.subcommand == subcommand) return std::string("usage: ") + help.synopsis + "\n\n" + help.text;
  }
  return std::string("usage: ombrelin-cli SUBCOMMAND [OPTIONS]\n\n") + overview +
         "\n"
         "ombrelin-cli SUBCOMMAND --help shows the options of each.\n";
}

std::string full_help() {
  std::string text;
  for (const auto& help : subcommand_help) text += (text.empty() ? "Usage: " : "  or:  ") + std::string(help.synopsis) + "\n";
  text +=
      "\n"
      "The command-line client of the Ombrelin game server: asks a server for its\n"
      "status, joins its room and chats, hosts a server as the game client does, and\n"
      "uses a room's admin console.\n"
      "\n";
  text += overview;
  text +=
      "\n"
      "ombrelin-cli SUBCOMMAND --help shows the options of one; here they all follow.\n";
  for (const auto& help : subcommand_help) {
    text += std::string("\nSubcommand ") + help.name + ":\n  " + help.synopsis + "\n\n" + help.text;
  }
  return text;
}

}  // namespace tools
