/*
 * Checks the logger from the format of one line up to the process-wide log functions, mostly with
 * files in a temporary directory and a clock passed in, so that names and stamps are exact.
 * Constructing a Logger asks the clock once and opens a file named by that time; a write asks it
 * again and sends one finished line to the file, the console and the observers. A file that can't
 * be opened or written is reported on stderr while the other targets go on. Observers have to be
 * added before the writes they are to see.
 */
#include "base/logger.hpp"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "base/journal_stream.hpp"

#include "tests/support/log_capture.hpp"
#include "tests/support/net.hpp"

namespace {

// 9:08:07 on 5 April 2013.
std::tm fixed_time() {
  // tm counts years from 1900 and months from 0, so month 3 is April. The braces zero the fields
  // that aren't set here.
  std::tm t{};
  t.tm_year = 2013 - 1900;
  t.tm_mon = 3;
  t.tm_mday = 5;
  t.tm_hour = 9;
  t.tm_min = 8;
  t.tm_sec = 7;
  return t;
}

std::string read_all(const std::string& path) {
  // A file that can't be opened gives an empty string, just as an empty file does. Binary mode
  // keeps the bytes as they are on disk.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline drops the line feed and adds no empty entry after a final one, so the size of the
  // result is the number of lines written.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(LogFormat, StampsFileNameAndLine) {
  const std::tm t = fixed_time();
  EXPECT_EQ("2013-04-05T09:08:07", base::time_stamp(t));
  EXPECT_EQ("log_2013-04-05T09_08_07.txt", base::log_file_name(t));
  EXPECT_EQ("2013-04-05T09:08:07>  INFO: Stand-alone Mode\n", base::format_line(t, "INFO: ", "Stand-alone Mode"));

  // Month 11 must print as 12, and no field after the year needs a leading zero here, unlike in
  // fixed_time.
  std::tm late{};
  late.tm_year = 1999 - 1900;
  late.tm_mon = 11;
  late.tm_mday = 31;
  late.tm_hour = 23;
  late.tm_min = 59;
  late.tm_sec = 59;
  EXPECT_EQ("1999-12-31T23:59:59", base::time_stamp(late));
}

// Boost.Format writes an argument through a stream whatever letter follows the percent sign. So
// 220.0 / 3 under %d prints as 73.3333, with six significant digits, where printf would need an
// integer.
TEST(LogFormat, BoostFormatArguments) {
  // The receive-limit line passes a rate as a double to %d.
  EXPECT_EQ("rate 73.3333 of 60", base::format_message("rate %d of %d", 220.0 / 3, 60));
  // 42 is 2a in hexadecimal, padded with zeros to eight digits.
  EXPECT_EQ("id 0000002a name bob", base::format_message("id %08x name %s", 42, std::string("bob")));
}

TEST(Logger, CreatesMissingDirectoryAndNamesFileByCreationTime) {
  test_support::TempDir temp;
  const std::string dir = temp.path() + "/log";
  // Only the parent exists at this point, so the constructor has to create the directory before it
  // can open the file in it.
  base::Logger logger(dir, fixed_time);
  EXPECT_TRUE(boost::filesystem::is_directory(dir));
  EXPECT_EQ((boost::filesystem::path(dir) / "log_2013-04-05T09_08_07.txt").string(), logger.file_path());
  EXPECT_TRUE(boost::filesystem::exists(logger.file_path()));

  logger.write("INFO: ", "Stand-alone Mode");
  logger.write("ERROR: ", "Stop Server");
  // Each line is on disk as soon as write returns.
  EXPECT_EQ("2013-04-05T09:08:07>  INFO: Stand-alone Mode\n2013-04-05T09:08:07>  ERROR: Stop Server\n",
            read_all(logger.file_path()));
}

TEST(Logger, EachLineCarriesTheTimeItWasWritten) {
  test_support::TempDir temp;
  int calls = 0;
  // The counter makes each call to the clock visible: the constructor takes second 7 for the file
  // name, the two writes take 8 and 9. A cached time, or a second call within one write, would
  // shift the expected stamps.
  base::Logger logger(temp.path(), [&calls] {
    std::tm t = fixed_time();
    t.tm_sec += calls++;
    return t;
  });
  logger.write("INFO: ", "a");
  logger.write("INFO: ", "b");
  EXPECT_EQ("log_2013-04-05T09_08_07.txt", boost::filesystem::path(logger.file_path()).filename().string());
  EXPECT_EQ("2013-04-05T09:08:08>  INFO: a\n2013-04-05T09:08:09>  INFO: b\n", read_all(logger.file_path()));
}

TEST(Logger, AppendsToAFileOfTheSameName) {
  // Two runs started within one second share the name; the second must not
  // cut the first one's lines.
  test_support::TempDir temp;
  const std::string path = temp.path() + "/log_2013-04-05T09_08_07.txt";
  { std::ofstream(path) << "2013-04-05T09:08:07>  INFO: first run\n"; }
  // The braces above have closed the stream, so the first run's line is on disk before the logger
  // opens the file.
  base::Logger logger(temp.path(), fixed_time);
  logger.write("INFO: ", "second run");
  EXPECT_EQ("2013-04-05T09:08:07>  INFO: first run\n2013-04-05T09:08:07>  INFO: second run\n", read_all(path));
}

TEST(Logger, AFileThatCantBeOpenedIsReportedOnceAndTheLogGoesOn) {
  struct Case {
    const char* name;
    void (*prepare)(const std::string& dir, const std::string& file);
  };
  // Both setups let the directory step pass and make the open fail. The first puts a directory
  // under the file's own name; the second turns the log directory itself into a regular file, so
  // no path beneath it can exist.
  const Case cases[] = {
      {"a directory where the file should be",
       [](const std::string&, const std::string& file) { boost::filesystem::create_directory(file); }},
      {"a log path that is a regular file",
       [](const std::string& dir, const std::string&) {
         boost::filesystem::remove(dir);
         std::ofstream(dir) << "not a directory";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir temp;
    const std::string dir = temp.path() + "/log";
    boost::filesystem::create_directory(dir);
    c.prepare(dir, dir + "/log_2013-04-05T09_08_07.txt");

    // The capture spans the constructor and both writes, so a report from either place is counted.
    testing::internal::CaptureStderr();
    std::string errors;
    {
      base::Logger logger(dir, fixed_time);
      std::vector<std::string> seen;
      logger.add_observer([&seen](const std::string& line) { seen.push_back(line); });
      logger.write("INFO: ", "one");
      logger.write("INFO: ", "two");
      errors = testing::internal::GetCapturedStderr();
      // The other targets still get every line.
      EXPECT_EQ(2u, seen.size());
    }
    // The system's reason follows this text and differs between the two cases, so it isn't
    // compared.
    const std::string report = "ombrelin-server: can't open the log file " + dir + "/log_2013-04-05T09_08_07.txt: ";
    EXPECT_EQ(0u, errors.find(report)) << errors;
    // With a match at position 0, equal first and last positions mean that the report occurs
    // exactly once.
    EXPECT_EQ(errors.find(report), errors.rfind(report)) << "reported more than once: " << errors;
    EXPECT_NE(std::string::npos, errors.find("logging to the console only\n")) << errors;
  }
}

TEST(Logger, MessageBytesAreWrittenAsTheyAreButControlCharacters) {
  test_support::TempDir temp;
  base::Logger logger(temp.path(), fixed_time);
  std::vector<std::string> seen;
  logger.add_observer([&seen](const std::string& line) { seen.push_back(line); });
  struct Case {
    const char* name;
    std::string message;
    std::string written;
  };
  // A control character comes out as a backslash, an x and two hex digits, so a message can't
  // begin a line of its own: the line feed before the forged stamp becomes \x0a and the whole
  // stays one line. Bytes from 0x80 up pass unchanged, whether or not they form UTF-8.
  const Case cases[] = {
      {"not UTF-8", "caf\xe9 \xff\xfe \xe3\x81\x82", "caf\xe9 \xff\xfe \xe3\x81\x82"},
      {"a forged line", "{/*\n2013-04-05T09:08:07>  INFO: stop server\n*/}",
       "{/*\\x0a2013-04-05T09:08:07>  INFO: stop server\\x0a*/}"},
      {"carriage return, tab, escape, delete", "a\rb\tc\x1b[2Jd\x7f", "a\\x0db\\x09c\\x1b[2Jd\\x7f"},
      {"zero byte", std::string("a\0b", 3), "a\\x00b"},
      {"backslashes stay", "\\x0a \\n", "\\x0a \\n"},
  };
  std::string expected;
  for (const auto& c : cases) {
    logger.write("INFO: ", c.message);
    expected += "2013-04-05T09:08:07>  INFO: " + c.written + "\n";
  }
  EXPECT_EQ(expected, read_all(logger.file_path()));
  // The sizes have to match before seen[i] can be paired with cases[i], hence the assertion that
  // ends the test.
  ASSERT_EQ(std::size(cases), seen.size());
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ("2013-04-05T09:08:07>  INFO: " + cases[i].written + "\n", seen[i]);
  }
}

TEST(Logger, UnopenableFileLeavesTheLogWorking) {
  test_support::TempDir temp;
  // A directory where the file should be makes the open fail.
  boost::filesystem::create_directory(temp.path() + "/log_2013-04-05T09_08_07.txt");
  base::Logger logger(temp.path(), fixed_time);
  std::vector<std::string> seen;
  logger.add_observer([&seen](const std::string& line) { seen.push_back(line); });
  // With no open file, the write must still format the line and hand it to the observers.
  EXPECT_NO_THROW(logger.write("INFO: ", "still here"));
  EXPECT_EQ(std::vector<std::string>{"2013-04-05T09:08:07>  INFO: still here\n"}, seen);
}

TEST(Logger, DirectoryThatCantBeCreatedThrowsTheFileSystemError) {
  test_support::TempDir temp;
  const std::string blocker = temp.path() + "/log";
  { std::ofstream(blocker) << "a file, not a directory\n"; }
  // ./log exists as a file: the directory isn't created and the open fails quietly.
  EXPECT_NO_THROW(base::Logger(blocker, fixed_time));
  // A missing parent can't be created with a single directory.
  EXPECT_THROW(base::Logger(temp.path() + "/missing/log", fixed_time), boost::filesystem::filesystem_error);
}

TEST(Logger, ClockFailureReachesTheCaller) {
  test_support::TempDir temp;
  bool fail = false;
  base::Logger logger(temp.path(), [&fail]() -> std::tm {
    if (fail) throw std::runtime_error("could not convert calendar time to local time");
    return fixed_time();
  });
  // This is set only after construction, because the constructor asks the clock too. The failed
  // write must leave nothing in the file, and the logger must work again once the clock does: only
  // "y" may be there at the end.
  fail = true;
  EXPECT_THROW(logger.write("INFO: ", "x"), std::runtime_error);
  fail = false;
  logger.write("INFO: ", "y");
  EXPECT_EQ("2013-04-05T09:08:07>  INFO: y\n", read_all(logger.file_path()));
}

TEST(Logger, LinesFromTwoThreadsNeverInterleave) {
  test_support::TempDir temp;
  base::Logger logger(temp.path(), fixed_time);
  constexpr int lines_per_thread = 300;
  const std::string a_message(200, 'a');
  const std::string b_message(200, 'b');
  std::vector<std::string> seen;
  // The observer appends without a lock of its own, so the test relies on the logger calling
  // observers one at a time, whichever thread writes.
  logger.add_observer([&seen](const std::string& line) { seen.push_back(line); });
  auto writer = [&logger](const std::string& message) {
    for (int i = 0; i < lines_per_thread; ++i) logger.write("INFO: ", message);
  };
  std::thread a(writer, a_message);
  std::thread b(writer, b_message);
  a.join();
  b.join();

  const std::string a_line = "2013-04-05T09:08:07>  INFO: " + a_message;
  const std::string b_line = "2013-04-05T09:08:07>  INFO: " + b_message;
  const auto file_lines = split_lines(read_all(logger.file_path()));
  ASSERT_EQ(2u * lines_per_thread, file_lines.size());
  int a_count = 0;
  for (const auto& line : file_lines) {
    // A whole line is 28 characters of stamp and level plus 200 equal letters, so a line mixed
    // from both threads matches neither text.
    ASSERT_TRUE(line == a_line || line == b_line) << line;
    a_count += (line == a_line);
  }
  // Of the 600 lines, 300 with the first message leave exactly 300 for the second, so no thread's
  // lines were lost or doubled.
  EXPECT_EQ(lines_per_thread, a_count);
  EXPECT_EQ(2u * lines_per_thread, seen.size());
}

TEST(Logger, RemovedObserverIsNotCalled) {
  test_support::TempDir temp;
  base::Logger logger(temp.path(), fixed_time);
  int first = 0;
  int second = 0;
  const int h1 = logger.add_observer([&first](const std::string&) { ++first; });
  logger.add_observer([&second](const std::string&) { ++second; });
  logger.write("INFO: ", "one");
  // The handle stands for one observer only: the first has seen just "one", while the second stays
  // registered and sees both lines.
  logger.remove_observer(h1);
  logger.write("INFO: ", "two");
  EXPECT_EQ(1, first);
  EXPECT_EQ(2, second);
}

TEST(Logger, TheFileIsReadableByOwnerAndGroupOnly) {
  test_support::TempDir temp;
  // A permissive umask, as a shell may have: the mode still keeps others out.
  const mode_t previous = ::umask(0);
  // The umask belongs to the whole process, so it is put back as soon as the constructor has
  // created the file.
  base::Logger logger(temp.path(), fixed_time);
  ::umask(previous);
  struct stat status {};
  ASSERT_EQ(0, ::stat(logger.file_path().c_str(), &status));
  // The mask drops the file type bits. 0640 lets the owner read and write and the group read.
  EXPECT_EQ(0640u, status.st_mode & 0777);
}

TEST(Logger, ReopenWritesToTheFileNamedByTheTimeNow) {
  test_support::TempDir temp;
  std::tm now = fixed_time();
  // The clock reads now by reference, so changing now later moves the logger's time without a new
  // logger.
  base::Logger logger(temp.path(), [&now] { return now; });
  const std::string first = logger.file_path();
  logger.write("INFO: ", "before");
  // logrotate moves the file away, then signals.
  const std::string rotated = temp.path() + "/rotated.txt";
  // A rename leaves an open descriptor on the same file, so without the reopen the next line would
  // still go into rotated.txt.
  ASSERT_EQ(0, ::rename(first.c_str(), rotated.c_str()));
  now.tm_min += 1;
  logger.reopen();
  logger.write("INFO: ", "after");
  EXPECT_EQ((boost::filesystem::path(temp.path()) / "log_2013-04-05T09_09_07.txt").string(), logger.file_path());
  EXPECT_EQ("2013-04-05T09:08:07>  INFO: before\n", read_all(rotated));
  EXPECT_EQ("2013-04-05T09:09:07>  INFO: after\n", read_all(logger.file_path()));

  // Within the same second and without a move, the same file goes on.
  logger.reopen();
  // The name is the same this time, so the reopen has to append; truncating would lose the "after"
  // line.
  logger.write("INFO: ", "again");
  EXPECT_EQ("2013-04-05T09:09:07>  INFO: after\n2013-04-05T09:09:07>  INFO: again\n", read_all(logger.file_path()));
}

TEST(Logger, AFullDiskIsReportedOnceCountedAndTheFileTakesLinesAgainWhenItCan) {
  test_support::TempDir temp;
  // A disk that takes `room` bytes more, then none: -1 with ENOSPC, after a
  // short write when a line does not fit whole.
  std::size_t room = static_cast<std::size_t>(-1);
  // The logger calls this in place of write. It takes what fits and returns that number, so the
  // logger has to call again for the rest of a line; once room is 0 that call fails, and errno
  // supplies the reason quoted in the report.
  const base::Logger::FileWrite disk = [&room](int fd, const char* data, std::size_t bytes) -> long {
    if (room == 0) {
      errno = ENOSPC;
      return -1;
    }
    const std::size_t taken = std::min(room, bytes);
    if (room != static_cast<std::size_t>(-1)) room -= taken;
    return ::write(fd, data, taken);
  };
  base::Logger logger(temp.path(), fixed_time, disk);
  std::vector<std::string> seen;
  logger.add_observer([&seen](const std::string& line) { seen.push_back(line); });
  testing::internal::CaptureStderr();
  logger.write("INFO: ", "one");
  room = 10;  // part of the next line, then full
  // The first 10 bytes, "2013-04-05", reach the file before the failure; the next two lines leave
  // nothing there. All three count as lost, the torn one included.
  logger.write("INFO: ", "two");
  logger.write("INFO: ", "three");
  logger.write("INFO: ", "four");
  room = static_cast<std::size_t>(-1);  // space again
  logger.write("INFO: ", "five");
  logger.write("INFO: ", "six");
  const std::string errors = testing::internal::GetCapturedStderr();

  // The count is still 3 after two good writes, so recovery doesn't reset it.
  EXPECT_EQ(3u, logger.failed_writes());
  EXPECT_EQ(6u, seen.size()) << "the other targets get every line";
  const std::string lost = "ombrelin-server: can't write to the log file " + logger.file_path() +
                           ": No space left on device; its lines are lost until it takes them again\n";
  const std::string back = "ombrelin-server: the log file " + logger.file_path() + " takes lines again; 3 lines were lost\n";
  // The whole of stderr is compared, so there may be just one report of the loss, however many
  // writes fail after it, and one of the recovery.
  EXPECT_EQ(lost + back, errors);
  // The torn line is cut off by a line feed: the next line starts a line of its own.
  EXPECT_EQ("2013-04-05T09:08:07>  INFO: one\n2013-04-05\n"
            "2013-04-05T09:08:07>  INFO: five\n2013-04-05T09:08:07>  INFO: six\n",
            read_all(logger.file_path()));
}

TEST(Logger, JournalPrioritiesGoToTheConsoleOnly) {
  test_support::TempDir temp;
  base::Logger logger(temp.path(), fixed_time);
  std::vector<std::string> seen;
  logger.add_observer([&seen](const std::string& line) { seen.push_back(line); });
  testing::internal::CaptureStdout();
  logger.write("INFO: ", "plain");
  // The switch acts on a logger already in use, from the next line on, so "plain" before it has no
  // prefix.
  logger.set_journal_priorities(true);
  logger.write("INFO: ", "Stand-alone Mode");
  logger.write("ERROR: ", "bind: Address already in use");
  const std::string console = testing::internal::GetCapturedStdout();
  // <6> and <3> are the syslog levels for information and errors, which the systemd journal reads
  // from the start of a line. They are added per line according to its level.
  EXPECT_EQ("2013-04-05T09:08:07>  INFO: plain\n"
            "<6>2013-04-05T09:08:07>  INFO: Stand-alone Mode\n"
            "<3>2013-04-05T09:08:07>  ERROR: bind: Address already in use\n",
            console);
  const std::string file = read_all(logger.file_path());
  // No message here contains the character <, so finding one in the file would mean that a
  // priority leaked into it.
  EXPECT_EQ(std::string::npos, file.find('<')) << file;
  for (const auto& line : seen) EXPECT_NE('<', line[0]) << line;
}

TEST(JournalStream, OnlyTheStreamNamedInTheVariableIsTheJournal) {
  test_support::TempDir temp;
  const std::string path = temp.path() + "/stream";
  // This only creates the file. A regular file has a device and an inode as a socket does, so the
  // check needs no running journal.
  std::ofstream(path) << "";
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  struct stat status {};
  ASSERT_EQ(0, ::fstat(fd, &status));
  const std::string device = std::to_string(status.st_dev);
  const std::string inode = std::to_string(status.st_ino);
  struct Case {
    const char* name;
    std::optional<std::string> value;
    bool journal;
  };
  // The value is the device and the inode in decimal with a colon between them. Both have to match
  // the descriptor, and the text must end there: a neighbouring number, a missing inode or a
  // trailing letter is refused.
  const Case cases[] = {
      {"its own device and inode", device + ":" + inode, true},
      {"unset", std::nullopt, false},
      {"another inode", device + ":" + std::to_string(status.st_ino + 1), false},
      {"another device", std::to_string(status.st_dev + 1) + ":" + inode, false},
      {"no inode", device + ":", false},
      {"trailing text", device + ":" + inode + "x", false},
      {"empty", std::string(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty optional becomes a null pointer, which is what getenv gives for an unset variable,
    // while the empty string stays a valid pointer to no characters.
    EXPECT_EQ(c.journal, base::is_journal_stream(fd, c.value ? c.value->c_str() : nullptr));
  }
  ::close(fd);
}

TEST(ProcessLog, LogFunctionsReachObserversWithTheirPrefixes) {
  test_support::LogCapture capture;
  base::log_info("Stand-alone Mode");
  base::log_error("Too short data");
  base::log_info("Receive %d bytes/s from %s", 220.0 / 3, std::string("127.0.0.1"));
  base::log_error("code %08x", 255);
  EXPECT_EQ(1, capture.count("INFO: Stand-alone Mode"));
  EXPECT_EQ(1, capture.count("ERROR: Too short data"));
  EXPECT_EQ(1, capture.count("INFO: Receive 73.3333 bytes/s from 127.0.0.1"));
  EXPECT_EQ(1, capture.count("ERROR: code 000000ff"));
  const auto lines = capture.lines();
  ASSERT_FALSE(lines.empty());
  // The stamp comes from the real clock here, so its 19 characters are skipped and only the text
  // after them is compared.
  EXPECT_EQ(">  INFO: Stand-alone Mode\n", lines.front().substr(19));
}

// Runs in a fresh process of its own, so the process-wide logger is created here for the first time.
bool first_use_fails_then_retries() {
  test_support::TempDir temp;
  const auto previous = boost::filesystem::current_path();
  // The process-wide logger uses a log directory relative to the working directory, so this puts
  // its files under temp.
  boost::filesystem::current_path(temp.path());
  // A dangling link named log can neither be used nor replaced by a directory.
  boost::filesystem::create_symlink("nowhere", "log");
  bool failed = false;
  try {
    base::log_info("first");
  } catch (const boost::filesystem::filesystem_error&) {
    failed = true;
  }
  // With the link gone the name is free, and the next call has to create the directory and the
  // logger that the first one couldn't.
  boost::filesystem::remove("log");
  base::log_info("second");
  // These checks come before the old working directory is restored, because "log" is looked up
  // relative to temp.
  const bool created = boost::filesystem::is_directory("log") &&
                       read_all(base::Logger::instance().file_path()).find("INFO: second\n") != std::string::npos;
  boost::filesystem::current_path(previous);
  return failed && created;
}

TEST(ProcessLogDeathTest, FailedCreationReachesTheCallerAndTheNextCallTriesAgain) {
  // The threadsafe style starts the test binary again for the child instead of only forking, so
  // the child doesn't inherit a logger that earlier tests have already created.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The result comes back as the exit code, 0 for success, and the empty pattern accepts whatever
  // the child prints to stderr.
  EXPECT_EXIT(std::exit(first_use_fails_then_retries() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

}  // namespace
