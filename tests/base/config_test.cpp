#include "base/config.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "tests/support/log_capture.hpp"
#include "tests/support/net.hpp"

namespace {

using Patterns = std::vector<std::string>;

// Every field of a Config, to compare whole records in one line.
struct Settings {
  std::uint16_t port = 39390;
  std::string server_name = "KAV Server";
  std::string stage = "stage:Ostrevin";
  std::int32_t capacity = 20;
  std::int32_t receive_limit_1 = 60;
  std::int32_t receive_limit_2 = 100;
  Patterns blocking_address_patterns;
  std::int32_t login_start_seconds = 10;
  std::int32_t full_room_connections_per_second = 10;
  std::int32_t dead_peer_timeout_seconds = 30;
  std::int32_t keepalive_seconds = 30;
};

Settings settings_of(const base::Config& c) {
  return Settings{c.port(),     c.server_name(),     c.stage(),
                  c.capacity(), c.receive_limit_1(), c.receive_limit_2(),
                  c.blocking_address_patterns(), c.login_start_seconds(), c.full_room_connections_per_second(),
                  c.dead_peer_timeout_seconds(), c.keepalive_seconds()};
}

void expect_settings(const Settings& expected, const base::Config& config) {
  const Settings actual = settings_of(config);
  EXPECT_EQ(expected.port, actual.port);
  EXPECT_EQ(expected.server_name, actual.server_name);
  EXPECT_EQ(expected.stage, actual.stage);
  EXPECT_EQ(expected.capacity, actual.capacity);
  EXPECT_EQ(expected.receive_limit_1, actual.receive_limit_1);
  EXPECT_EQ(expected.receive_limit_2, actual.receive_limit_2);
  EXPECT_EQ(expected.blocking_address_patterns, actual.blocking_address_patterns);
  EXPECT_EQ(expected.login_start_seconds, actual.login_start_seconds);
  EXPECT_EQ(expected.full_room_connections_per_second, actual.full_room_connections_per_second);
  EXPECT_EQ(expected.dead_peer_timeout_seconds, actual.dead_peer_timeout_seconds);
  EXPECT_EQ(expected.keepalive_seconds, actual.keepalive_seconds);
}

// Gives the defaults with a few fields changed, so that a case states just what it expects to
// differ. The parameter is a function pointer, which a lambda without captures converts to.
Settings with(void (*change)(Settings&)) {
  Settings s;
  change(s);
  return s;
}

// The directory and the captured log are new for each test but shared by the cases looped over
// inside one, which therefore clear the log and overwrite the file themselves.
class ConfigFile : public ::testing::Test {
protected:
  // Binary mode keeps the bytes as given, which the cases with a byte-order mark or text that is
  // not UTF-8 need. Opening also empties the file, so nothing of the case before is left.
  std::string write_file(const std::string& bytes) {
    const std::string path = temp_.path() + "/config.json";
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // The same path that write_file() uses, merely named and not cleared: a caller that needs the
  // file gone has to remove it first.
  std::string missing_path() const { return temp_.path() + "/config.json"; }

  test_support::TempDir temp_;
  test_support::LogCapture log_;
};

// One row: two inputs, the settings they must give and the log they must leave.
struct Case {
  const char* name;
  // A JSON text of its own, parsed apart from the file: a broken one is reported under
  // "<unspecified file>" and the file is still used.
  std::string overrides;
  std::optional<std::string> file;  // none: no file at all
  Settings expected;
  // Compared as a whole and in order, so an empty list means that nothing may be logged, not even
  // a note.
  std::vector<std::string> errors;  // the messages logged, prefix included; FILE stands for the file's path
};

const std::string read_error = "ERROR: FILE: No such file or directory";

// `messages` with FILE in each replaced by `path`.
std::vector<std::string> naming(const std::string& path, std::vector<std::string> messages) {
  // One FILE is replaced in each message. Messages about a value or about the overrides hold none
  // and stay as they are.
  for (auto& message : messages) {
    const auto at = message.find("FILE");
    if (at != std::string::npos) message.replace(at, 4, path);
  }
  return messages;
}

std::vector<Case> cases() {
  return {
      {"no file", "{}", std::nullopt, Settings{}, {read_error}},
      {"empty file", "{}", std::string(""), Settings{}, {"ERROR: FILE(1): expected object or array"}},
      {"byte-order mark", "{}", std::string("\xEF\xBB\xBF{\"port\": 80}"), Settings{},
       {"ERROR: FILE(1): expected object or array"}},
      {"bare scalar", "{}", std::string("\n\n  42"), Settings{},
       {"ERROR: FILE(3): expected object or array"}},
      {"every setting", "{}",
       std::string(R"({"port": 4000, "server_name": "Mine", "stage": "stage:Other", "capacity": 7,
                       "receive_limit_1": 61, "receive_limit_2": 102,
                       "login_start_seconds": 3, "full_room_connections_per_second": -1,
                       "blocking_address_patterns": ["10\\.0\\..*", "192\\.168\\..*"]})"),
       Settings{4000, "Mine", "stage:Other", 7, 61, 102, {"10\\.0\\..*", "192\\.168\\..*"}, 3, -1},
       {}},
      {"comments of both forms", "{}",
       std::string("// leading\n{ /* before */ \"port\": /* inside */ 81, // after\n"
                   "  \"server_name\": \"a // not a comment /* nor this */\"\n/* multi\nline */ }\n"),
       with([](Settings& s) {
         s.port = 81;
         s.server_name = "a // not a comment /* nor this */";
       }),
       {}},
      {"error line counts comment lines", "{}", std::string("{\n/* one\ntwo */\n\"port\" 1}"), Settings{},
       {"ERROR: FILE(4): expected ':'"}},
      {"unterminated comment", "{}", std::string("{\"port\": 82 /* never closed }"), Settings{},
       {"ERROR: FILE(1): expected ',' or '}'"}},
      // A value that is there but can't be used takes the default with one line naming it.
      {"port above 65535", "{}", std::string(R"({"port": 65536})"), Settings{},
       {R"(ERROR: Config: port: "65536" is out of range; using 39390)"}},
      {"port 0 would bind two different ports", "{}", std::string(R"({"port": 0})"), Settings{},
       {R"(ERROR: Config: port: "0" is out of range; using 39390)"}},
      {"port 1", "{}", std::string(R"({"port": 1})"), with([](Settings& s) { s.port = 1; }), {}},
      {"port 65535", "{}", std::string(R"({"port": 65535})"), with([](Settings& s) { s.port = 65535; }), {}},
      {"port with a fraction", "{}", std::string(R"({"port": 43022.0})"), Settings{},
       {R"(ERROR: Config: port: "43022.0" is not a whole number; using 39390)"}},
      {"port with an exponent", "{}", std::string(R"({"port": 1e3})"), Settings{},
       {R"(ERROR: Config: port: "1e3" is not a whole number; using 39390)"}},
      {"port as a word", "{}", std::string(R"({"port": "eighty"})"), Settings{},
       {R"(ERROR: Config: port: "eighty" is not a whole number; using 39390)"}},
      {"port negative", "{}", std::string(R"({"port": -1})"), Settings{},
       {R"(ERROR: Config: port: "-1" is out of range; using 39390)"}},
      {"port with a plus sign", "{}", std::string(R"({"port": "+80"})"), Settings{},
       {R"(ERROR: Config: port: "+80" is not a whole number; using 39390)"}},
      {"port as true", "{}", std::string(R"({"port": true})"), Settings{},
       {R"(ERROR: Config: port: "true" is not a whole number; using 39390)"}},
      {"port as an empty string", "{}", std::string(R"({"port": ""})"), Settings{},
       {R"(ERROR: Config: port: "" is not a whole number; using 39390)"}},
      {"port as an object", "{}", std::string(R"({"port": {"tcp": 80}})"), Settings{},
       {"ERROR: Config: port: an object or array is not a whole number; using 39390"}},
      {"a shown value is escaped and cut short", "{}",
       std::string("{\"port\": \"\\\"\\n") + std::string(100, '7') + "\"}", Settings{},
       {"ERROR: Config: port: \"\\\"\\u000a" + std::string(78, '7') + "...\" is not a whole number; using 39390"}},
      {"port as a string", "{}", std::string(R"({"port": " 8080 "})"), with([](Settings& s) { s.port = 8080; }),
       {}},
      {"port as a string with trailing letters", "{}", std::string(R"({"port": "8080x"})"), Settings{},
       {R"(ERROR: Config: port: "8080x" is not a whole number; using 39390)"}},
      {"repeated member: first wins", "{}", std::string(R"({"capacity": 5, "capacity": 9})"),
       with([](Settings& s) { s.capacity = 5; }), {}},
      {"negative int32", "{}", std::string(R"({"capacity": -5, "receive_limit_1": -2147483648})"),
       with([](Settings& s) {
         s.capacity = -5;
         s.receive_limit_1 = -2147483648;
       }),
       {}},
      {"int32 at its top", "{}", std::string(R"({"receive_limit_2": "+2147483647"})"),
       with([](Settings& s) { s.receive_limit_2 = 2147483647; }), {}},
      {"int32 out of range", "{}",
       std::string(R"({"capacity": 2147483648, "receive_limit_1": -2147483649, "receive_limit_2": 99999999999999999999999})"),
       Settings{},
       {R"(ERROR: Config: capacity: "2147483648" is out of range; using 20)",
        R"(ERROR: Config: receive_limit_1: "-2147483649" is out of range; using 60)",
        R"(ERROR: Config: receive_limit_2: "99999999999999999999999" is out of range; using 100)"}},
      // The kernel takes the dead-peer timeout in milliseconds as a signed 32-bit
      // integer, and at most 32767 s of idle time before keep-alive probes.
      {"dead-peer timeout and keep-alive", "{}",
       std::string(R"({"dead_peer_timeout_seconds": 5, "keepalive_seconds": "0"})"), with([](Settings& s) {
         s.dead_peer_timeout_seconds = 5;
         s.keepalive_seconds = 0;
       }),
       {}},
      {"dead-peer timeout and keep-alive at their tops", "{}",
       std::string(R"({"dead_peer_timeout_seconds": 2147483, "keepalive_seconds": 32767})"), with([](Settings& s) {
         s.dead_peer_timeout_seconds = 2147483;
         s.keepalive_seconds = 32767;
       }),
       {}},
      {"dead-peer timeout and keep-alive beyond what the kernel takes", "{}",
       std::string(R"({"dead_peer_timeout_seconds": 2147484, "keepalive_seconds": 32768})"), Settings{},
       {R"(ERROR: Config: dead_peer_timeout_seconds: "2147484" is out of range; using 30)",
        R"(ERROR: Config: keepalive_seconds: "32768" is out of range; using 30)"}},
      {"negative dead-peer timeout and keep-alive", "{}",
       std::string(R"({"dead_peer_timeout_seconds": -1, "keepalive_seconds": "-30"})"), Settings{},
       {R"(ERROR: Config: dead_peer_timeout_seconds: "-1" is out of range; using 30)",
        R"(ERROR: Config: keepalive_seconds: "-30" is out of range; using 30)"}},
      {"int32 with a fraction or a lone sign", "{}", std::string(R"({"capacity": 2.0, "receive_limit_1": "-"})"),
       Settings{},
       {R"(ERROR: Config: capacity: "2.0" is not a whole number; using 20)",
        R"(ERROR: Config: receive_limit_1: "-" is not a whole number; using 60)"}},
      {"bad override value: the default, not the file's", R"({"capacity": "many"})",
       std::string(R"({"capacity": 9})"), Settings{},
       {R"(ERROR: Config: capacity: "many" is not a whole number; using 20)"}},
      {"object where a string is expected", "{}", std::string(R"({"server_name": {"a": "b"}, "stage": [1, 2]})"),
       with([](Settings& s) {
         s.server_name = "";
         s.stage = "";
       }),
       {}},
      {"string bytes kept as they are", "{}", std::string("{\"server_name\": \"caf\xC3\xA9 \xE3\x81\x82\"}"),
       with([](Settings& s) { s.server_name = "caf\xC3\xA9 \xE3\x81\x82"; }), {}},
      {"Latin-1 and Shift-JIS bytes kept as they are", "{}",
       std::string("{\"server_name\": \"caf\xE9\", \"stage\": \"stage:\x83\x4E\x83\x8D\", \"capacity\": 6}"),
       with([](Settings& s) {
         s.server_name = "caf\xE9";
         s.stage = "stage:\x83\x4E\x83\x8D";
         s.capacity = 6;
       }),
       {}},
      {"nesting one level too deep", "{}",
       std::string("{\"capacity\": 3,\n\"x\": ") + std::string(64, '[') + std::string(64, ']') + "}",
       Settings{}, {"ERROR: FILE(2): nesting deeper than 64 levels"}},
      {"nesting as deep as allowed", "{}",
       std::string("{\"capacity\": 3, \"x\": ") + std::string(63, '[') + std::string(63, ']') + "}",
       with([](Settings& s) { s.capacity = 3; }), {R"(INFO: Config: ignoring members that are no setting: "x")"}},
      {"patterns as a single string", "{}", std::string(R"({"blocking_address_patterns": "10\\..*"})"), Settings{},
       {R"(ERROR: Config: blocking_address_patterns: "10\\..*" is not an array; using [])"}},
      {"patterns as an empty array", "{}", std::string(R"({"blocking_address_patterns": []})"), Settings{}, {}},
      {"patterns as an object", "{}",
       std::string(R"({"blocking_address_patterns": {"first": "a", "second": "b", "third": {"x": 1}}})"),
       with([](Settings& s) { s.blocking_address_patterns = {"a", "b", ""}; }), {}},
      {"patterns with nested values", "{}", std::string(R"({"blocking_address_patterns": ["a", [1], {"x": 1}, 7]})"),
       with([](Settings& s) { s.blocking_address_patterns = {"a", "", "", "7"}; }), {}},
      {"unknown members ignored", "{}",
       std::string(R"({"Port": 1, "ports": 2, "extra": {"port": 3}, "server_name.x": "y", "capacity": 4})"),
       with([](Settings& s) { s.capacity = 4; }),
       {R"(INFO: Config: ignoring members that are no setting: "Port", "ports", "extra", "server_name.x")"}},
      {"many unknown members are counted, not listed", "{}",
       std::string(R"({"a": 1, "b": 1, "c": 1, "d": 1, "e": 1, "f": 1, "g": 1, "h": 1, "i": 1, "j": 1})"), Settings{},
       {R"(INFO: Config: ignoring members that are no setting: "a", "b", "c", "d", "e", "f", "g", "h" and 2 more)"}},
      {"top level array contributes nothing", "{}", std::string(R"([{"port": 1}, 2])"), Settings{},
       {"ERROR: Config: the file's top level is an array, not an object; none of it is used"}},
      {"override wins over the file", R"({"port": 5000, "capacity": 3})",
       std::string(R"({"port": 6000, "capacity": 8, "stage": "stage:File"})"),
       with([](Settings& s) {
         s.port = 5000;
         s.capacity = 3;
         s.stage = "stage:File";
       }),
       {}},
      {"override array wins whole", R"({"blocking_address_patterns": ["o"]})",
       std::string(R"({"blocking_address_patterns": ["f1", "f2"]})"),
       with([](Settings& s) { s.blocking_address_patterns = {"o"}; }), {}},
      {"override with no file", R"({"server_name": "Only"})", std::nullopt,
       with([](Settings& s) { s.server_name = "Only"; }), {read_error}},
      {"broken override, file still used", R"({"port": )", std::string(R"({"port": 7000})"),
       with([](Settings& s) { s.port = 7000; }), {"ERROR: <unspecified file>(1): expected value"}},
      {"both broken", "", std::string("{\n\"port\": 1,\n}"), Settings{},
       {"ERROR: <unspecified file>(1): expected object or array", "ERROR: FILE(3): expected object name"}},
      {"partly parsed file is not used", "{}", std::string("{\"port\": 1234, \"capacity\": 5 \"stage\": \"x\"}"),
       Settings{}, {"ERROR: FILE(1): expected ',' or '}'"}},
      {"garbage after the document", "{}", std::string("{\"port\": 1234} x"), Settings{},
       {"ERROR: FILE(1): expected end of input"}},
      {"unclosed array", "{}", std::string("{\"blocking_address_patterns\": [\"a\" \"b\"]}"), Settings{},
       {"ERROR: FILE(1): expected ',' or ']'"}},
      {"bad escape is a syntax error", "{}", std::string("{\"stage\": \"\\q\"}"), Settings{},
       {"ERROR: FILE(1): syntax error"}},
  };
}

TEST_F(ConfigFile, Cases) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    // The log is shared by all cases, so lines of the case before must go first.
    log_.clear();
    const std::string path = c.file ? write_file(*c.file) : missing_path();
    // An earlier case may have left its file at this path. Removing a path that does not exist is
    // no error, as happens in the first case.
    if (!c.file) boost::filesystem::remove(path);
    // Without a third argument the messages go to the log, which is what is compared below.
    const base::Config config(c.overrides, path);
    expect_settings(c.expected, config);
    EXPECT_EQ(naming(path, c.errors), log_.messages());
  }
}

TEST_F(ConfigFile, OnlyARegularFileOfAtMostOneMebibyteIsRead) {
  // Each source that is no settings file is refused with one line naming it
  // and why, at once: a FIFO with no writer must not block, a device must not be read.
  const std::string fifo = temp_.path() + "/fifo.json";
  // An ordinary open for reading waits here until a writer comes, so a mistake in the order of
  // checks would show as a hanging test and not as a failed one.
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  const std::string at_bound = temp_.path() + "/at_bound.json";
  {
    // Exactly the bound: read and parsed (padded with blanks after the object).
    std::string text = R"({"capacity": 4})";
    // Blanks after the object are valid JSON, so padding changes the size and nothing else.
    text.resize(base::max_config_file_bytes, ' ');
    std::ofstream(at_bound, std::ios::binary) << text;
  }
  const std::string past_bound = temp_.path() + "/past_bound.json";
  {
    std::string text = R"({"capacity": 4})";
    // One byte more than the bound. The object at the front is still complete, but the file must
    // be refused whole and not cut off at the bound.
    text.resize(base::max_config_file_bytes + 1, ' ');
    std::ofstream(past_bound, std::ios::binary) << text;
  }
  struct Source {
    const char* name;
    std::string path;
    // Tells whether the file was used: 4 is written in the two padded files, 20 is the default.
    std::int32_t capacity;
    std::vector<std::string> errors;
  };
  // The last two both name a file that is not there, but the causes differ: in one a regular file
  // stands where a directory is needed, in the other the directory exists and the name does not.
  const Source sources[] = {
      {"a directory", temp_.path(), 20, {"ERROR: " + temp_.path() + ": Is a directory"}},
      {"a FIFO", fifo, 20, {"ERROR: " + fifo + ": not a regular file; not read"}},
      {"a device that never ends", "/dev/urandom", 20, {"ERROR: /dev/urandom: not a regular file; not read"}},
      {"one byte past the bound", past_bound, 20, {"ERROR: " + past_bound + ": larger than 1 MiB; not read"}},
      {"exactly the bound", at_bound, 4, {}},
      {"a path through a file", at_bound + "/config.json", 20, {"ERROR: " + at_bound + "/config.json: Not a directory"}},
      {"a missing file", temp_.path() + "/none.json", 20,
       {"ERROR: " + temp_.path() + "/none.json: No such file or directory"}},
  };
  for (const auto& source : sources) {
    SCOPED_TRACE(source.name);
    log_.clear();
    const base::Config config("{}", source.path);
    EXPECT_EQ(source.capacity, config.capacity());
    EXPECT_EQ(39390, config.port());
    EXPECT_EQ(source.errors, log_.messages());
  }
}

// Whether a file of mode 000 is refused as "Permission denied" to the user
// `uid`, settings at their defaults. Runs in a process of its own.
bool unreadable_to(uid_t uid) {
  // The directory is opened to everyone, so that after the change of user the refusal comes from
  // the mode of the file itself and not from the way to it.
  test_support::TempDir temp;
  ::chmod(temp.path().c_str(), 0755);
  const std::string path = temp.path() + "/config.json";
  // Written while the mode still allows it. The port differs from the default, so a file that was
  // read after all would show.
  std::ofstream(path) << R"({"port": 4000})";
  ::chmod(path.c_str(), 0);
  // Comes after the set-up, which may need the rights given up here. Once root has changed its
  // user this way the process cannot go back, hence the separate process. A failed change counts
  // as a failure, since root would simply read the file.
  if (::geteuid() != uid && ::setuid(uid) != 0) return false;
  const base::Config config("{}", path, base::Config::Report::keep);
  // Both halves are needed: the default port shows that nothing was read, the message that the
  // cause was named.
  return config.port() == 39390 &&
         config.problems() == std::vector<std::string>{path + ": Permission denied"};
}

TEST(ConfigFileDeathTest, AFileItMayNotReadIsNamedWithItsCause) {
  // In this style the child runs the test program anew instead of going on from a bare fork, which
  // does not mix well with threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Root reads every file whatever its mode, so root's run reads as nobody.
  const uid_t reader = ::geteuid() == 0 ? 65534 : ::geteuid();
  // The expression runs in the child, and its exit code is all that comes back: 0 stands for true.
  EXPECT_EXIT(std::exit(unreadable_to(reader) ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST_F(ConfigFile, MergeGoesByPathToTheFirstMemberOfEachName) {
  // blocking_address_patterns given as an object shows the merged members in
  // order: the override's first, then the file's that the override lacks,
  // each placed under the first member of its name.
  struct MergeCase {
    const char* name;
    std::string overrides;
    std::string file;
    // The values of the merged object in member order; a member that is itself an object gives an
    // empty string.
    Patterns expected;
  };
  // In the second case y is already there from the override, so the file's "f" is dropped and its
  // x follows: "o", "a". In the last one "a.b" is a name and not a path: the file's a with b
  // inside is another member, which reads as an empty string, and the file's own "a.b" loses to
  // the override.
  const MergeCase cases[] = {
      {"file repeats the object: later members join the first", "{}",
       R"({"blocking_address_patterns": {"x": "a"}, "blocking_address_patterns": {"x": "b", "y": "c"}})", {"a", "c"}},
      {"override's members first, the file's after", R"({"blocking_address_patterns": {"y": "o"}})",
       R"({"blocking_address_patterns": {"x": "a", "y": "f"}})", {"o", "a"}},
      {"override repeats the object: the file's go under its first", 
       R"({"blocking_address_patterns": {"x": "o1"}, "blocking_address_patterns": {"y": "o2"}})",
       R"({"blocking_address_patterns": {"y": "f"}})", {"o1", "f"}},
      {"an empty object is taken whole, later members go into it", "{}",
       R"({"blocking_address_patterns": {}, "blocking_address_patterns": {"x": "a"}})", {"a"}},
      {"an array is taken whole and keeps the file's later object out", "{}",
       R"({"blocking_address_patterns": ["p"], "blocking_address_patterns": {"x": "a"}})", {"p", "a"}},
      {"names with full stops are single names", R"({"blocking_address_patterns": {"a.b": "o"}})",
       R"({"blocking_address_patterns": {"a": {"b": "f"}, "a.b": "g"}})", {"o", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The messages are kept in the object and not looked at, since these cases are about the order
    // of the members alone.
    const base::Config config(c.overrides, write_file(c.file), base::Config::Report::keep);
    EXPECT_EQ(c.expected, config.blocking_address_patterns());
  }
}

TEST_F(ConfigFile, AFileOfManyMembersIsReadWhole) {
  // A hundred thousand members, the last of them a setting: every one is
  // walked and the setting is still found.
  std::string text = "{";
  // Large enough: the last name is 1869f, so the longest piece has ten characters and the closing
  // zero byte.
  char name[16];
  for (int i = 0; i < 100000; ++i) {
    std::snprintf(name, sizeof name, "\"%x\":0,", static_cast<unsigned>(i));
    text += name;
  }
  // Each piece from the loop ends in a comma, so this member follows directly and closes the
  // object.
  text += R"("capacity": 7})";
  // The text comes to about 930,000 bytes, under the bound of 1,048,576. Past the bound the file
  // would be refused unread and the checks below would fail for another reason, so longer names or
  // more members need a look at this first.
  ASSERT_LE(text.size(), base::max_config_file_bytes);
  const base::Config config("{}", write_file(text), base::Config::Report::keep);
  EXPECT_EQ(7, config.capacity());
  EXPECT_TRUE(config.problems().empty());
  // Fatal on a mismatch, because the next line takes the first note.
  ASSERT_EQ(1u, config.notes().size());
  // Eight unknown names are listed and the rest counted: 100000 less 8 is 99992. The capacity is a
  // setting and not among them.
  EXPECT_NE(std::string::npos, config.notes()[0].find("and 99992 more")) << config.notes()[0];
}

TEST_F(ConfigFile, KeptProblemsAndNotesAreNotLogged) {
  // A check reads the file without starting the log; it gets the same lines.
  const std::string path = write_file(R"({"port": 70000, "prot": 4000})");
  const base::Config config("{}", path, base::Config::Report::keep);
  EXPECT_EQ(39390, config.port());
  // The text is that of the log line without its "ERROR: ". Problems and notes are kept in
  // separate lists, so a caller can tell a fault from a mere remark.
  EXPECT_EQ(std::vector<std::string>{R"(Config: port: "70000" is out of range; using 39390)"}, config.problems());
  EXPECT_EQ(std::vector<std::string>{R"(Config: ignoring members that are no setting: "prot")"}, config.notes());
  EXPECT_TRUE(log_.messages().empty());

  // The same path without its file: a source that cannot be opened goes to the kept problems as
  // well.
  boost::filesystem::remove(path);
  const base::Config missing("{}", path, base::Config::Report::keep);
  EXPECT_EQ(std::vector<std::string>{path + ": No such file or directory"}, missing.problems());
  EXPECT_TRUE(log_.messages().empty());
}

TEST_F(ConfigFile, SettingsAsShownAndWithAnotherPort) {
  const std::string path = write_file(
      "{\"port\": 4000, \"server_name\": \"Room \\\"2\\\"\", \"blocking_address_patterns\": [\"10.0.*\", \"a\\\\b\"]}");
  const base::Config config("{}", path);
  const base::Config moved = config.with_port(5000);
  EXPECT_EQ(5000, moved.port());
  EXPECT_EQ(config.server_name(), moved.server_name());

  std::vector<std::string> shown;
  for (const auto& setting : config.settings_text()) shown.push_back(setting.name + "=" + setting.value);
  const std::vector<std::string> expected{
      "port=4000",       R"(server_name="Room \"2\"")", R"(stage="stage:Ostrevin")",
      "capacity=20",     "login_start_seconds=10",      "full_room_connections_per_second=10",
      "receive_limit_1=60",          "receive_limit_2=100",
      R"(blocking_address_patterns=["10.0.*", "a\\b"])",
      R"(admin_socket="admin.sock")", R"(metrics_address="")",
      "dead_peer_timeout_seconds=30", "keepalive_seconds=30",
      "ipv6_address_prefix=64", "ipv6_network_prefix=48",
      R"(move_address="")", "move_address_command=[]", R"(move_psk_file="")", R"(move_certificate_file="")",
      R"(move_key_file="")", R"(move_ca_file="")", R"(move_peer_name="")"};
  EXPECT_EQ(expected, shown);
}

TEST(ConfigDefault, ReadsConfigJsonInTheWorkingDirectory) {
  test_support::TempDir temp;
  const auto previous = boost::filesystem::current_path();
  // The working directory belongs to the whole process, so it is put back as soon as the Config is
  // built, before the temporary directory goes and other tests run.
  boost::filesystem::current_path(temp.path());
  std::ofstream("config.json") << R"({"port": 12345})";
  // Without a path the relative name config.json is used, so the working directory has to be the
  // right one at this moment.
  const base::Config config("{}");
  boost::filesystem::current_path(previous);
  EXPECT_EQ(12345, config.port());
}

TEST(ConfigValue, IsAPlainCopyableValue) {
  test_support::TempDir temp;
  const std::string path = temp.path() + "/c.json";
  std::ofstream(path) << R"({"blocking_address_patterns": ["x"]})";
  const base::Config original("{}", path);
  // The list of patterns must come along with the copy; a copy that fell back to the defaults
  // would have none.
  const base::Config copy = original;
  EXPECT_EQ(Patterns{"x"}, copy.blocking_address_patterns());
}

}  // namespace
