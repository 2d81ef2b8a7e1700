// The client SDK as an outside developer gets it: installed into a fresh
// prefix, a small program built against it with find_package and with
// pkg-config, and run against the real server binary.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "base/shared_memory_probe.hpp"
#include "client/udp.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/net.hpp"
#include "tests/support/server_dir.hpp"
#include "tests/support/server_start.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::ChildProcess;

constexpr auto build_timeout = 600s;
constexpr auto start_timeout = 60s;
constexpr auto run_timeout = 60s;

struct Outcome {
  std::optional<int> status;
  std::string output;
};

// Runs `argv` in `directory` to its end, bounded by `timeout`.
Outcome run(const std::vector<std::string>& argv, const std::string& directory, std::chrono::milliseconds timeout) {
  static int runs = 0;
  const std::string output_path = directory + "/step" + std::to_string(++runs) + ".txt";
  ChildProcess child(argv, directory, output_path);
  child.close_input();
  Outcome outcome;
  outcome.status = child.wait_exit(timeout);
  outcome.output = test_support::read_text_file(output_path);
  return outcome;
}

// The words of `text`, split at white space and commas.
std::set<std::string> words(const std::string& text) {
  std::set<std::string> out;
  std::string word;
  for (const char c : text + " ") {
    if (c == ' ' || c == '\n' || c == '\t' || c == ',') {
      if (!word.empty()) out.insert(word);
      word.clear();
    } else {
      word += c;
    }
  }
  return out;
}

// The names of the packages in the Depends line of `control`, without versions.
std::vector<std::string> depends(const std::string& control) {
  const std::size_t at = control.find(" Depends: ");
  if (at == std::string::npos) return {};
  std::string line = control.substr(at + 10, control.find('\n', at) - at - 10);
  line = std::regex_replace(line, std::regex(R"(\([^)]*\))"), "");
  std::vector<std::string> names;
  for (const std::string& word : words(std::regex_replace(line, std::regex(R"(\|)"), " "))) names.push_back(word);
  return names;
}

// Each #include of an installed header: another header of the SDK, or a
// standard header (a bare name such as <string>). Anything else, Boost,
// OpenSSL or a server header, would make the SDK need more than itself.
std::vector<std::string> foreign_includes(const boost::filesystem::path& header_dir) {
  static const std::regex include_line(R"(^\s*#\s*include\s*([<"])([^>"]*)[>"])");
  std::vector<std::string> foreign;
  for (boost::filesystem::directory_iterator it(header_dir), end; it != end; ++it) {
    std::ifstream in(it->path().string());
    for (std::string line; std::getline(in, line);) {
      std::smatch match;
      if (!std::regex_search(line, match, include_line)) continue;
      const std::string name = match[2];
      const bool sibling = match[1] == "\"" && boost::filesystem::exists(header_dir / name);
      const bool standard = match[1] == "<" && name.find_first_of("/.") == std::string::npos;
      if (!sibling && !standard) foreign.push_back(it->path().filename().string() + ": " + name);
    }
  }
  return foreign;
}

// The names `archive` defines as global or weak, demangled, each past its
// kind ("vtable for ", "typeinfo for ", ...) as nm -C writes them.
std::vector<std::string> global_names(const std::string& archive, const std::string& directory) {
  static const std::regex symbol_line(R"(^[0-9a-f]*\s+[A-Za-z]\s+(.+)$)");
  static const std::regex kind(
      R"(^((non-)?virtual thunk to |covariant return thunk to |vtable for |construction vtable for |VTT for |)"
      R"(typeinfo for |typeinfo name for |guard variable for ))");
  const auto listed = run({OMBRELIN_NM, "-g", "--defined-only", "-C", archive}, directory, build_timeout);
  EXPECT_EQ(listed.status, std::optional<int>(0)) << listed.output;
  std::vector<std::string> names;
  std::istringstream lines(listed.output);
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (std::regex_match(line, match, symbol_line)) names.push_back(std::regex_replace(match[1].str(), kind, ""));
  }
  return names;
}

TEST(SdkInstall, OutsideProgramBuildsAndChatsWithTheServer) {
#ifdef OMBRELIN_SANITIZED
  GTEST_SKIP() << "the SDK of a sanitizer build needs the sanitizer runtime in every program";
#endif
  ASSERT_FALSE(base::probe_client())
      << "a KAV_SERVER_WITH_CLIENT object exists on this machine; this test needs it absent";
  test_support::TempDir work;
  const std::string prefix = work.path() + "/prefix";
  const std::string consumer_source = std::string(OMBRELIN_SOURCE_DIR) + "/tests/sdk_consumer";

  const auto installed = run({OMBRELIN_CMAKE_COMMAND, "--install", OMBRELIN_BUILD_DIR, "--prefix", prefix,
                              "--component", "sdk"},
                             work.path(), build_timeout);
  ASSERT_EQ(installed.status, std::optional<int>(0)) << installed.output;
  const auto header_dir = boost::filesystem::path(prefix) / "include/ombrelin/client";
  ASSERT_TRUE(boost::filesystem::exists(header_dir / "client.hpp"));
  EXPECT_EQ(foreign_includes(header_dir), std::vector<std::string>{});

  // Only names of its own namespace are global in the archive: a program may
  // define any other (the consumer has its own network:: and crypto:: names).
  const auto names =
      global_names(prefix + "/" + OMBRELIN_INSTALL_LIBDIR + "/libombrelin-client.a", work.path());
  std::vector<std::string> foreign;
  for (const auto& name : names) {
    if (name.rfind("ombrelin::", 0) != 0) foreign.push_back(name);
  }
  EXPECT_EQ(foreign, std::vector<std::string>{});
  EXPECT_TRUE(std::any_of(names.begin(), names.end(),
                          [](const std::string& name) { return name.rfind("ombrelin::client::Client::handshake(", 0) == 0; }))
      << testing::PrintToString(names);

  // With find_package(OmbrelinClient).
  const std::string consumer_build = work.path() + "/consumer";
  const auto configured = run({OMBRELIN_CMAKE_COMMAND, "-S", consumer_source, "-B", consumer_build,
                               "-DCMAKE_PREFIX_PATH=" + prefix, "-DCMAKE_BUILD_TYPE=Release",
                               std::string("-DCMAKE_CXX_COMPILER=") + OMBRELIN_CXX_COMPILER},
                              work.path(), build_timeout);
  ASSERT_EQ(configured.status, std::optional<int>(0)) << configured.output;
  const auto built = run({OMBRELIN_CMAKE_COMMAND, "--build", consumer_build}, work.path(), build_timeout);
  ASSERT_EQ(built.status, std::optional<int>(0)) << built.output;

  // With pkg-config, the way a Makefile would.
  const std::string pc_dir = prefix + "/" + OMBRELIN_INSTALL_LIBDIR + "/pkgconfig";
  const auto compiled = run({"/bin/sh", "-c",
                             std::string("set -e; flags=$(PKG_CONFIG_PATH='") + pc_dir + "' '" + OMBRELIN_PKG_CONFIG +
                                 "' --static --cflags --libs ombrelin-client); '" + OMBRELIN_CXX_COMPILER +
                                 "' -std=c++17 -o chat_once_pc '" + consumer_source + "/chat_once.cpp' '" + consumer_source +
                                 "/own_names.cpp' $flags"},
                            work.path(), build_timeout);
  ASSERT_EQ(compiled.status, std::optional<int>(0)) << compiled.output;
  // What a bot links: the SDK, OpenSSL's libcrypto for its key and stream,
  // and LZ4, with what libcrypto needs itself; nothing else.
  const auto libs = run({"/bin/sh", "-c",
                         std::string("PKG_CONFIG_PATH='") + pc_dir + "' '" + OMBRELIN_PKG_CONFIG +
                             "' --static --libs-only-l ombrelin-client"},
                        work.path(), build_timeout);
  ASSERT_EQ(libs.status, std::optional<int>(0)) << libs.output;
  const std::set<std::string> linked = words(libs.output);
  for (const char* library : {"-lombrelin-client", "-lcrypto", "-llz4"}) EXPECT_EQ(linked.count(library), 1u) << library;
  const std::set<std::string> allowed = {"-lombrelin-client", "-lcrypto", "-llz4", "-ldl", "-lpthread", "-lrt"};
  for (const auto& library : linked) EXPECT_EQ(allowed.count(library), 1u) << library << " in " << libs.output;

  test_support::ServerDir dir;
  const auto server = test_support::start_server(OMBRELIN_SERVER_BINARY, dir.path(), dir.output_path());
  ASSERT_TRUE(test_support::wait_until_answers(dir.port(), start_timeout));

  for (const std::string& program : std::vector<std::string>{consumer_build + "/chat_once", work.path() + "/chat_once_pc"}) {
    SCOPED_TRACE(program);
    const auto chatted = run({program, "127.0.0.1", std::to_string(dir.port())}, work.path(), run_timeout);
    EXPECT_EQ(chatted.status, std::optional<int>(0)) << chatted.output;
    EXPECT_TRUE(std::regex_search(chatted.output,
                                  std::regex(R"(user \d+ relayed: \{"id":"\d+","time":"[-0-9T:]+"\} )"
                                             R"(\{"text":"hello from outside"\})")))
        << chatted.output;
  }

  server->send_signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(start_timeout), std::optional<int>(0));
}

// The unit, the tmpfiles.d rule and the logrotate snippet name the server's
// path and their own; an install under any prefix must leave them pointing at
// the installed files, or `systemctl start` and logrotate find nothing.
TEST(ServerInstall, TheInstalledFilesNameTheInstalledServer) {
  test_support::TempDir work;
  const std::string prefix = work.path() + "/prefix";
  const auto installed = run({OMBRELIN_CMAKE_COMMAND, "--install", OMBRELIN_BUILD_DIR, "--prefix", prefix,
                              "--component", "server"},
                             work.path(), build_timeout);
  ASSERT_EQ(installed.status, std::optional<int>(0)) << installed.output;
  for (const char* file : {"bin/ombrelin-server", "bin/ombrelin-cli", "share/doc/ombrelin-server/README.md",
                           "share/man/man8/ombrelin-server.8.gz", "share/man/man1/ombrelin-cli.1.gz"}) {
    EXPECT_TRUE(boost::filesystem::exists(prefix + "/" + file)) << file;
  }
  // Every document the README links to goes with it, in the same tree.
  const boost::filesystem::path docs = std::string(OMBRELIN_SOURCE_DIR) + "/docs";
  std::size_t documents = 0;
  for (boost::filesystem::recursive_directory_iterator it(docs), end; it != end; ++it) {
    if (it->path().extension() != ".md") continue;
    ++documents;
    const std::string file = "share/doc/ombrelin-server/docs/" + boost::filesystem::relative(it->path(), docs).generic_string();
    EXPECT_TRUE(boost::filesystem::exists(prefix + "/" + file)) << file;
  }
  EXPECT_GT(documents, 5u);
  struct Case {
    const char* file;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"lib/systemd/system/ombrelin-server@.service",
       {"ExecStartPre=" + prefix + "/bin/ombrelin-server --check", "ExecStart=" + prefix + "/bin/ombrelin-server",
        "ExecReload=" + prefix + "/bin/ombrelin-server --check",
        "Documentation=man:ombrelin-server(8) file://" + prefix + "/share/doc/ombrelin-server/docs/operating.md",
        "# Installed as " + prefix + "/lib/systemd/system/ombrelin-server@.service with the"}},
      {"lib/tmpfiles.d/ombrelin-server.conf", {"# Installed as " + prefix + "/lib/tmpfiles.d/ombrelin-server.conf."}},
      // Outside /usr the snippet goes under the prefix, never to the machine's /etc.
      {"etc/logrotate.d/ombrelin-server",
       {"# Installed as " + prefix + "/etc/logrotate.d/ombrelin-server: the rooms' logs under",
        "\t\tif " + prefix + "/bin/ombrelin-server --help 2>/dev/null | grep -q SIGUSR1; then"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string text = test_support::read_text_file(prefix + "/" + c.file);
    ASSERT_FALSE(text.empty());
    for (const auto& line : c.lines) EXPECT_NE(("\n" + text).find("\n" + line + "\n"), std::string::npos) << line << "\n" << text;
    EXPECT_EQ(text.find("/usr/local/"), std::string::npos) << text;
  }
  // The manual pages, compressed, name the documents where this install put
  // them; the server's has its settings, the last one too.
  const Case pages[] = {
      {"share/man/man8/ombrelin-server.8.gz",
       {".I " + prefix + "/share/doc/ombrelin-server/", ".TH OMBRELIN-SERVER \"8\"", ".SH SETTINGS", ".B port",
        ".B keepalive_seconds"}},
      {"share/man/man1/ombrelin-cli.1.gz", {".I " + prefix + "/share/doc/ombrelin-server/docs/client.md", ".TH OMBRELIN-CLI \"1\""}},
  };
  for (const auto& c : pages) {
    SCOPED_TRACE(c.file);
    const auto page = run({"/bin/gzip", "-dc", prefix + "/" + c.file}, work.path(), build_timeout);
    ASSERT_EQ(page.status, std::optional<int>(0)) << page.output;
    for (const auto& line : c.lines) EXPECT_NE(page.output.find(line), std::string::npos) << line << "\n" << page.output;
    EXPECT_EQ(page.output.find("/usr/local/"), std::string::npos) << page.output;
  }
}

// The .deb of `package` in `directory` (PACKAGE_VERSION_ARCH.deb); empty when there is none.
std::string package_file(const std::string& directory, const std::string& package) {
  const std::string start = package + "_" + OMBRELIN_VERSION + "_";
  for (boost::filesystem::directory_iterator it(directory), end; it != end; ++it) {
    const std::string name = it->path().filename().string();
    if (name.rfind(start, 0) == 0 && it->path().extension() == ".deb") return it->path().string();
  }
  return std::string();
}

// The Debian packages: what dpkg reads of them.
TEST(DebianPackage, ControlAndContents) {
  if (!boost::filesystem::exists("/usr/bin/dpkg-deb")) GTEST_SKIP() << "dpkg-deb is not installed";
  test_support::TempDir work;
  const auto packed = run({OMBRELIN_CPACK_COMMAND, "-G", "DEB", "-B", work.path(), "--config",
                           std::string(OMBRELIN_BUILD_DIR) + "/CPackConfig.cmake"},
                          work.path(), build_timeout);
  ASSERT_EQ(packed.status, std::optional<int>(0)) << packed.output;
  struct Case {
    const char* package;
    std::vector<std::string> control;
    std::vector<std::string> files;
    // Every dependency begins with one of these.
    std::vector<std::string> dependencies;
  };
  const Case cases[] = {
      {"ombrelin-server",
       {"Package: ombrelin-server\n", "adduser", "libssl3", "liblz4-1", " postinst ", " prerm ", " postrm "},
       {"./usr/bin/ombrelin-server\n", "./usr/bin/ombrelin-cli\n", "./usr/lib/systemd/system/ombrelin-server@.service\n",
        "./usr/share/doc/ombrelin-server/README.md\n", "./usr/share/doc/ombrelin-server/docs/operating.md\n",
        "./usr/share/doc/ombrelin-server/docs/design/broadcast-log.md\n", "./usr/share/man/man8/ombrelin-server.8.gz\n",
        "./usr/share/man/man1/ombrelin-cli.1.gz\n"},
       // libmnl: the netlink of a room's move to another host.
       {"adduser", "libboost-", "libc6", "libgcc", "liblz4-", "libmnl0", "libssl3", "libstdc++", "libsystemd"}},
      {"libombrelin-client-dev",
       {"Package: libombrelin-client-dev\n", "libssl-dev", "liblz4-dev"},
       {"/include/ombrelin/client/client.hpp\n", "/libombrelin-client.a\n", "/cmake/OmbrelinClient/OmbrelinClientConfig.cmake\n",
        "/pkgconfig/ombrelin-client.pc\n"},
       {"libssl-dev", "liblz4-dev", "pkg-config", "pkgconf"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.package);
    const std::string deb = package_file(work.path(), c.package);
    if (deb.empty()) {
      ADD_FAILURE() << "no " << deb << "\n" << packed.output;
      continue;
    }
    const auto info = run({"/usr/bin/dpkg-deb", "-I", deb}, work.path(), build_timeout);
    for (const auto& part : c.control) EXPECT_NE(info.output.find(part), std::string::npos) << part << "\n" << info.output;
    // OpenSSL's libcrypto is the one crypto library either package needs.
    std::vector<std::string> allowed = c.dependencies;
#ifdef OMBRELIN_SANITIZED
    // A sanitized build's programs need the sanitizers' runtimes as well.
    allowed.insert(allowed.end(), {"libasan", "libubsan", "libtsan"});
#endif
    for (const auto& name : depends(info.output)) {
      const bool known = std::any_of(allowed.begin(), allowed.end(),
                                     [&](const std::string& prefix) { return name.rfind(prefix, 0) == 0; });
      EXPECT_TRUE(known) << name << "\n" << info.output;
    }
    EXPECT_FALSE(depends(info.output).empty()) << info.output;
    const auto contents = run({"/usr/bin/dpkg-deb", "-c", deb}, work.path(), build_timeout);
    for (const auto& part : c.files) EXPECT_NE(contents.output.find(part), std::string::npos) << part;
  }
  const auto unit = run({"/bin/sh", "-c",
                         "/usr/bin/dpkg-deb --fsys-tarfile '" + package_file(work.path(), "ombrelin-server") +
                             "' | tar -xOf - ./usr/lib/systemd/system/ombrelin-server@.service"},
                        work.path(), build_timeout);
  EXPECT_NE(unit.output.find("\nExecStart=/usr/bin/ombrelin-server\n"), std::string::npos) << unit.output;
  EXPECT_NE(unit.output.find("\nUser=ombrelin\n"), std::string::npos) << unit.output;
}

// The packages of this build, packed once for the tests below and unpacked
// together under root(), as dpkg would lay them out.
class PackedBuild {
public:
  PackedBuild() {
    packed_ = run({OMBRELIN_CPACK_COMMAND, "-G", "DEB", "-B", work_.path(), "--config",
                   std::string(OMBRELIN_BUILD_DIR) + "/CPackConfig.cmake"},
                  work_.path(), build_timeout);
    for (const char* package : {"ombrelin-server", "libombrelin-client-dev"}) {
      const std::string deb = package_file(work_.path(), package);
      if (deb.empty()) continue;
      const auto unpacked = run({"/usr/bin/dpkg-deb", "-x", deb, root()}, work_.path(), build_timeout);
      unpacked_ += unpacked.status == std::optional<int>(0) ? 1 : 0;
    }
  }
  /// Whether both packages were made and unpacked; what cpack said otherwise.
  bool ok() const { return unpacked_ == 2; }
  const std::string& cpack_output() const { return packed_.output; }
  std::string root() const { return work_.path() + "/root"; }
  const std::string& directory() const { return work_.path(); }

private:
  test_support::TempDir work_;
  Outcome packed_;
  int unpacked_ = 0;
};

const PackedBuild& packed_build() {
  static const PackedBuild packed;
  return packed;
}

// A path in the text of an installed file (a directive, a comment, a
// file:// URL), without the sentence's punctuation after it.
std::vector<std::string> paths_under_usr(const std::string& text) {
  static const std::regex path(R"((^|[^A-Za-z0-9_/.])(/usr/[A-Za-z0-9_@+./-]*[A-Za-z0-9_@+-]))");
  std::vector<std::string> paths;
  for (std::sregex_iterator it(text.begin(), text.end(), path), end; it != end; ++it) paths.push_back((*it)[2]);
  return paths;
}

// What the unit, the tmpfiles.d rule and the logrotate snippet name (their
// comments included: an operator follows them) is what the package installs.
TEST(DebianPackage, TheInstalledFilesNameOnlyWhatThePackageInstalls) {
  if (!boost::filesystem::exists("/usr/bin/dpkg-deb")) GTEST_SKIP() << "dpkg-deb is not installed";
  const PackedBuild& packed = packed_build();
  ASSERT_TRUE(packed.ok()) << packed.cpack_output();
  struct Case {
    const char* file;
    std::vector<std::string> must_name;
    // A manual page, compressed as installed.
    bool compressed = false;
  };
  const Case cases[] = {
      {"/usr/lib/systemd/system/ombrelin-server@.service",
       {"/usr/bin/ombrelin-server", "/usr/share/doc/ombrelin-server/docs/operating.md"}},
      {"/usr/lib/tmpfiles.d/ombrelin-server.conf", {"/usr/lib/tmpfiles.d/ombrelin-server.conf"}},
      {"/etc/logrotate.d/ombrelin-server", {"/usr/bin/ombrelin-server"}},
      {"/usr/share/man/man8/ombrelin-server.8.gz", {"/usr/share/doc/ombrelin-server"}, true},
      {"/usr/share/man/man1/ombrelin-cli.1.gz", {"/usr/share/doc/ombrelin-server/docs/client.md"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string text =
        c.compressed ? run({"/bin/gzip", "-dc", packed.root() + c.file}, packed.directory(), build_timeout).output
                     : test_support::read_text_file(packed.root() + c.file);
    ASSERT_FALSE(text.empty());
    const auto named = paths_under_usr(text);
    for (const auto& path : c.must_name) {
      EXPECT_NE(std::find(named.begin(), named.end(), path), named.end()) << path << "\n" << text;
    }
    for (const auto& path : named) EXPECT_TRUE(boost::filesystem::exists(packed.root() + path)) << path << "\n" << text;
  }
}

// A room whose config.json is missing, unreadable or broken must fail to
// start, and a reload of a broken one must fail, instead of running on the
// defaults (another room's port) or reporting "Reloaded": the unit checks
// the file before each.
TEST(DebianPackage, TheUnitChecksTheConfigBeforeStartAndReload) {
  if (!boost::filesystem::exists("/usr/bin/dpkg-deb")) GTEST_SKIP() << "dpkg-deb is not installed";
  const PackedBuild& packed = packed_build();
  ASSERT_TRUE(packed.ok()) << packed.cpack_output();
  const std::string unit = test_support::read_text_file(packed.root() + "/usr/lib/systemd/system/ombrelin-server@.service");
  const std::vector<std::string> order = {"\nExecStartPre=/usr/bin/ombrelin-server --check\n",
                                          "\nExecStart=/usr/bin/ombrelin-server\n",
                                          "\nExecReload=/usr/bin/ombrelin-server --check\n",
                                          "\nExecReload=/bin/kill -HUP $MAINPID\n"};
  std::size_t at = 0;
  for (const auto& line : order) {
    const std::size_t found = unit.find(line, at);
    EXPECT_NE(found, std::string::npos) << line << " (in this order)\n" << unit;
    if (found != std::string::npos) at = found + 1;
  }
}

// The SDK lies where Debian's tools look for it and gives flags without
// detours; its archive carries no debug sections (8 MB of them).
TEST(DebianPackage, TheSdkFollowsDebiansLayout) {
  if (!boost::filesystem::exists("/usr/bin/dpkg-deb")) GTEST_SKIP() << "dpkg-deb is not installed";
  const PackedBuild& packed = packed_build();
  ASSERT_TRUE(packed.ok()) << packed.cpack_output();
  const std::string libdir = std::string("/usr/") + OMBRELIN_INSTALL_LIBDIR;
  if (boost::filesystem::exists("/etc/debian_version") && std::string(OMBRELIN_LIBRARY_ARCHITECTURE) != "") {
    EXPECT_EQ(libdir, std::string("/usr/lib/") + OMBRELIN_LIBRARY_ARCHITECTURE);
  }
  for (const std::string file : {"/libombrelin-client.a", "/cmake/OmbrelinClient/OmbrelinClientConfig.cmake",
                                 "/pkgconfig/ombrelin-client.pc"}) {
    EXPECT_TRUE(boost::filesystem::exists(packed.root() + libdir + file)) << libdir + file;
  }

  const std::string pc = test_support::read_text_file(packed.root() + libdir + "/pkgconfig/ombrelin-client.pc");
  EXPECT_NE(pc.find("prefix=/usr\n"), std::string::npos) << pc;
  const auto flags = run({"/bin/sh", "-c",
                          "PKG_CONFIG_PATH='" + packed.root() + libdir + "/pkgconfig' '" + OMBRELIN_PKG_CONFIG +
                              "' --cflags --libs ombrelin-client"},
                         packed.directory(), build_timeout);
  EXPECT_EQ(flags.status, std::optional<int>(0)) << flags.output;
  EXPECT_NE(flags.output.find("-lombrelin-client"), std::string::npos) << flags.output;
  EXPECT_EQ(flags.output.find(".."), std::string::npos) << flags.output;
  EXPECT_EQ(flags.output.find("pkgconfig"), std::string::npos) << flags.output;

  const auto sections = run({OMBRELIN_READELF, "-S", "-W", packed.root() + libdir + "/libombrelin-client.a"},
                            packed.directory(), build_timeout);
  EXPECT_EQ(sections.status, std::optional<int>(0)) << sections.output;
  EXPECT_NE(sections.output.find(".text"), std::string::npos) << sections.output;
  EXPECT_EQ(sections.output.find(".debug_info"), std::string::npos);
}

}  // namespace
