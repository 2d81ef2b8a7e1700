// ombrelin-cli: the operator's and tester's client of the Ombrelin server.
// status asks for the server's status over UDP, chat joins its room as a
// player, host runs a command as a hosted server.

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <poll.h>
#include <unistd.h>

#include "base/display_text.hpp"
#include "base/shared_memory_probe.hpp"
#include "client/client.hpp"
#include "client/messages.hpp"
#include "client/udp.hpp"
#include "tools/admin_client.hpp"
#include "tools/admin_text.hpp"
#include "tools/chat_lines.hpp"
#include "tools/cli_arguments.hpp"
#include "tools/host_command.hpp"
#include "tools/pretty_json.hpp"
#include "tools/relay_hold.hpp"
#include "tools/roster.hpp"
#include "tools/top_view.hpp"

namespace {

constexpr int exit_ok = 0;
constexpr int exit_failure = 1;
constexpr int exit_usage = 2;
/// How long each turn of the chat loop waits on standard input and on the server.
constexpr std::chrono::milliseconds chat_poll_period{50};
constexpr std::size_t max_input_line_bytes = 4096;

int run_status(const tools::CliArguments& arguments) {
  const auto answer = ombrelin::client::query_status(arguments.endpoint.host, arguments.endpoint.port, arguments.timeout);
  if (!answer) {
    std::cerr << "ombrelin-cli: no status answer from " << arguments.endpoint.host << ":"
              << arguments.endpoint.port << " within " << arguments.timeout.count() << " ms\n";
    return exit_failure;
  }
  if (arguments.raw) {
    std::cout << *answer << "\n";
    return exit_ok;
  }
  if (const auto pretty = tools::pretty_json(*answer)) {
    std::cout << *pretty;
  } else {
    // A server of another make may write its name and stage into the text
    // unescaped, so a quote in either makes the answer invalid JSON; show it as it came.
    std::cerr << "ombrelin-cli: the answer is not valid JSON; shown as received\n";
    std::cout << *answer << "\n";
  }
  return exit_ok;
}

// Reads what standard input has; false at its end. Complete lines go to `lines`.
bool read_input(std::string& pending, std::vector<std::string>& lines) {
  char buffer[1024];
  const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
  if (count < 0) return errno == EINTR || errno == EAGAIN;
  if (count == 0) {
    if (!pending.empty()) lines.push_back(pending);
    pending.clear();
    return false;
  }
  pending.append(buffer, static_cast<std::size_t>(count));
  std::size_t start = 0;
  for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(pending.substr(start, end - start));
  }
  pending.erase(0, start);
  if (pending.size() > max_input_line_bytes) {
    lines.push_back(pending);
    pending.clear();
  }
  return true;
}

void print_line(const std::string& line) {
  std::cout << line << std::endl;
}

class ChatSession {
public:
  ChatSession(ombrelin::client::Client& connection, std::string own_name)
      : connection_(connection), own_id_(connection.user_id()), own_name_(std::move(own_name)) {}

  // Handles one command from the server.
  void handle(const ombrelin::client::Command& command) {
    switch (command.header()) {
      case ombrelin::protocol::header::Revision:
        if (const auto revision = ombrelin::client::parse_revision(command.body())) {
          roster_.announce(revision->id);
          if (const auto held = roster_.wanted(revision->id, revision->revision)) {
            connection_.send_user_data_request(revision->id, *held);
          }
        }
        break;
      case ombrelin::protocol::header::UserData:
        if (const auto data = ombrelin::client::parse_user_data(command.body())) {
          const auto lines = roster_.update(*data);
          // Those already in the room are listed once when the room is
          // settled, not announced one by one as if they had just come.
          if (!settling_) {
            for (const auto& line : lines) print_line(line);
          }
        }
        break;
      case ombrelin::protocol::header::MessageRelay:
        if (const auto relay = ombrelin::client::parse_message_relay(command.body())) {
          // A line from somebody whose name hasn't come yet waits for it.
          if (const auto unknown = relays_.add(relay->envelope, relay->message, roster_, Clock::now())) {
            connection_.send_user_data_request(*unknown, 0);
          }
        }
        break;
      default:
        break;  // moves and the rest mean nothing to a chat
    }
  }

  // True once the data of everybody whose Revision came is here.
  bool knows_everybody_announced() const { return roster_.knows_every_announced(); }

  // The room as it was on arrival is known: says who is present, once, and
  // from now on every arrival, departure and rename is shown as it comes.
  void settled() {
    settling_ = false;
    print_line(roster_.present_line("present", own_id_));
  }

  // Prints the chat lines that need wait no longer; all of them when `all`.
  void show_relays(bool all = false) {
    for (const auto& line : all ? relays_.take_all(roster_) : relays_.take_ready(roster_, Clock::now())) {
      print_line(line);
    }
  }

  // Acts on one input line; false when it asks to leave.
  bool input(const std::string& line) {
    const auto input = tools::parse_chat_input(line);
    switch (input.kind) {
      case tools::ChatInput::Kind::nothing:
        break;
      case tools::ChatInput::Kind::say:
        connection_.send_message(tools::chat_message_json(input.text));
        break;
      case tools::ChatInput::Kind::say_private:
        if (!input.recipient_name.empty()) {
          const auto recipient = roster_.find_recipient(input.recipient_name);
          if (!recipient.id) {
            std::cerr << "ombrelin-cli: " << recipient.problem << "\n";
            break;
          }
          say_private(*recipient.id, input.text);
        } else {
          say_private(input.recipient, input.text);
        }
        break;
      case tools::ChatInput::Kind::who:
        print_line(roster_.present_line("here", own_id_));
        break;
      case tools::ChatInput::Kind::help:
        for (const auto& help_line : tools::chat_help_lines()) print_line(help_line);
        break;
      case tools::ChatInput::Kind::rename:
        connection_.send_set_field(ombrelin::protocol::property::name, input.text);
        break;
      case tools::ChatInput::Kind::quit:
        return false;
      case tools::ChatInput::Kind::invalid:
        std::cerr << "ombrelin-cli: " << input.text << "\n";
        break;
    }
    return true;
  }

private:
  using Clock = tools::RelayHold::Clock;

  void say_private(std::uint32_t recipient, const std::string& text) {
    // A line to oneself comes back as a relay; to anybody else the server
    // relays it to the recipient only, so it is shown here, and only when
    // somebody is there to read it.
    if (recipient != own_id_) {
      if (const auto problem = roster_.unreachable(recipient)) {
        std::cerr << "ombrelin-cli: " << *problem << "\n";
        return;
      }
    }
    if (!connection_.send_message(tools::chat_message_json(text, recipient))) return;
    if (recipient == own_id_) return;
    const std::string from =
        roster_.has_name(own_id_) ? roster_.name_of(own_id_) : own_name_ + " (#" + std::to_string(own_id_) + ")";
    print_line(tools::format_private_echo(tools::utc_time_text(std::chrono::system_clock::now()), from,
                                          roster_.name_of(recipient), text));
  }

  ombrelin::client::Client& connection_;
  std::uint32_t own_id_;
  std::string own_name_;
  tools::Roster roster_;
  tools::RelayHold relays_;
  bool settling_ = true;
};

// Handles what the server sends until the room as it was on arrival is
// known: first everything up to the answer about this client's own user
// (every Revision of those present comes before it, and each asks for its
// user's data), then until the data of every one of them has come. Bounded
// by `timeout`; false when it passed or the connection ended first.
bool settle(ombrelin::client::Client& connection, ChatSession& session, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  };
  if (!connection.send_user_data_request(connection.user_id(), 0)) return false;
  bool own_answer = false;
  while (!own_answer || !session.knows_everybody_announced()) {
    if (left().count() <= 0) return false;
    const auto command = connection.receive(left());
    if (!command) return false;
    session.handle(*command);
    if (command->header() == ombrelin::protocol::header::UserData) {
      const auto data = ombrelin::client::parse_user_data(command->body());
      own_answer = own_answer || (data && data->id == connection.user_id());
    }
  }
  return true;
}

int run_chat(const tools::CliArguments& arguments) {
  ombrelin::client::Client connection;
  connection.set_pacing(arguments.rate_budget);
  const std::string endpoint = arguments.endpoint.host + ":" + std::to_string(arguments.endpoint.port);
  try {
    connection.connect(arguments.endpoint.host, arguments.endpoint.port);
  } catch (const std::exception& error) {
    std::cerr << "ombrelin-cli: can't connect to " << endpoint << ": " << error.what() << "\n";
    return exit_failure;
  }
  // The server's first word is Admitted, or Refused when it has no room.
  const auto greeting = connection.receive(arguments.timeout);
  if (greeting && greeting->header() == ombrelin::protocol::header::Refused) {
    std::cerr << "ombrelin-cli: the server is full: " << endpoint << " refused the connection\n";
    return exit_failure;
  }
  if (!greeting || greeting->header() != ombrelin::protocol::header::Admitted) {
    std::cerr << "ombrelin-cli: " << endpoint
              << (connection.peer_closed() ? " closed the connection without a word (is this address blocked?)\n"
                                           : " did not admit the connection\n");
    return exit_failure;
  }
  if (arguments.rate_budget > 0) {
    print_line("* logging in, paced to the server's receive limit of " + std::to_string(arguments.rate_budget) +
               " bytes/s (a few seconds)");
  }
  if (!connection.handshake(0, true, arguments.timeout)) {
    std::cerr << "ombrelin-cli: the server did not complete the login: "
              << ombrelin::client::describe(connection.handshake_error()) << "\n";
    return exit_failure;
  }
  connection.send_join({{ombrelin::protocol::property::name, arguments.name}});
  print_line("* connected as " + tools::printable(arguments.name) + " (#" +
             std::to_string(connection.user_id()) + "); /help lists the commands");

  ChatSession session(connection, tools::printable(arguments.name));
  if (!settle(connection, session, arguments.timeout)) {
    if (connection.peer_closed()) {
      std::cerr << "ombrelin-cli: the server closed the connection\n";
      return exit_failure;
    }
    // A slow room: whoever is known by now is listed, the rest show as they come.
    std::cerr << "ombrelin-cli: not everybody in the room was known within " << arguments.timeout.count() << " ms\n";
  }
  session.settled();
  std::string pending;
  bool input_open = true;
  while (input_open) {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    const int ready = ::poll(&input, 1, static_cast<int>(chat_poll_period.count()));
    if (ready > 0) {
      std::vector<std::string> lines;
      input_open = read_input(pending, lines);
      for (const auto& line : lines) {
        if (!session.input(line)) {
          input_open = false;
          break;
        }
      }
    }
    while (const auto command = connection.receive(std::chrono::milliseconds(ready > 0 ? 0 : 1))) {
      session.handle(*command);
    }
    session.show_relays();
    if (connection.peer_closed()) {
      session.show_relays(true);
      std::cerr << "ombrelin-cli: the server closed the connection\n";
      return exit_failure;
    }
  }
  session.show_relays(true);
  connection.close();
  return exit_ok;
}

int run_host(const tools::CliArguments& arguments) {
  try {
    return tools::run_hosted(arguments.command, base::hosting_client_object_name);
  } catch (const std::exception& error) {
    std::cerr << "ombrelin-cli: " << error.what() << "\n";
    return exit_failure;
  }
}

// The console's line for the words of the command line: "kick 5".
std::string admin_line(const std::vector<std::string>& words) {
  std::string line;
  for (const auto& word : words) line += (line.empty() ? "" : " ") + word;
  return line;
}

int run_admin(const tools::CliArguments& arguments) {
  const std::string socket = tools::admin_socket_path(arguments.admin_target);
  std::string answer;
  try {
    tools::AdminClient console(socket);
    answer = console.ask(admin_line(arguments.admin_command), arguments.timeout);
  } catch (const std::exception& error) {
    std::cerr << "ombrelin-cli: " << error.what() << "\n";
    return exit_failure;
  }
  const auto shown = tools::admin_answer_text(arguments.admin_command[0], answer);
  if (arguments.json) {
    // As it came, but a console of another version may have sent a name or
    // an echoed request with bytes that would steer the terminal.
    std::cout << base::json_text_for_display(answer) << "\n";
  } else if (shown.ok) {
    std::cout << shown.text;
  }
  if (!shown.ok) {
    if (!arguments.json) std::cerr << "ombrelin-cli: " << shown.text << "\n";
    return exit_failure;
  }
  return std::cout.flush() ? exit_ok : exit_failure;
}

int run_top(const tools::CliArguments& arguments) {
  const std::string socket = tools::admin_socket_path(arguments.admin_target);
  // A terminal is redrawn in place; anything else gets the frames one after the other.
  const bool terminal = ::isatty(STDOUT_FILENO) == 1;
  tools::TopView view;
  try {
    tools::AdminClient console(socket);
    const auto started = std::chrono::steady_clock::now();
    for (std::uint32_t shown = 0; arguments.frames == 0 || shown < arguments.frames; ++shown) {
      if (shown > 0) std::this_thread::sleep_until(started + std::chrono::seconds(shown));
      const std::string status = console.ask("status", arguments.timeout);
      const std::string players = console.ask("players", arguments.timeout);
      const double now = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      const auto frame = view.frame(status, players, now);
      if (!frame) {
        std::cerr << "ombrelin-cli: the console's answer is not what top reads: " << tools::printable(status) << "\n";
        return exit_failure;
      }
      std::cout << (terminal ? "\x1b[H\x1b[2J" : (shown > 0 ? "\n" : "")) << *frame << std::flush;
      if (!std::cout) return exit_failure;
    }
  } catch (const std::exception& error) {
    std::cerr << "ombrelin-cli: " << error.what() << "\n";
    return exit_failure;
  }
  return exit_ok;
}

}  // namespace

int main(int argc, char** argv) {
  const auto arguments = tools::parse_arguments(std::vector<std::string>(argv + 1, argv + argc));
  if (arguments.help) {
    std::cout << (arguments.subcommand == tools::Subcommand::none ? tools::full_help() : tools::usage(arguments.subcommand));
    return exit_ok;
  }
  if (!arguments.error.empty()) {
    std::cerr << "ombrelin-cli: " << arguments.error << "\n\n" << tools::usage(arguments.subcommand);
    return exit_usage;
  }
  switch (arguments.subcommand) {
    case tools::Subcommand::status:
      return run_status(arguments);
    case tools::Subcommand::chat:
      return run_chat(arguments);
    case tools::Subcommand::host:
      return run_host(arguments);
    case tools::Subcommand::admin:
      return run_admin(arguments);
    case tools::Subcommand::top:
      return run_top(arguments);
    case tools::Subcommand::none:
      break;
  }
  std::cerr << tools::usage(tools::Subcommand::none);
  return exit_usage;
}
