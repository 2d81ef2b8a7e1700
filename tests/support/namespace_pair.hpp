#pragma once

#include <string>

namespace test_support {

/// Removes the test namespaces (named "ombrelin-test-PID-...") whose
/// process is gone: what a test that died left behind.
void remove_stale_test_namespaces(const std::string& ip);

/// Two network namespaces of a test's own, the server's and the client's,
/// joined by a veth pair: server_address() on the server's end,
/// client_address() on the client's, loopback up in both. The client's
/// namespace holds one nftables table of ours, through which a test drops
/// what goes in or out of it: its link goes silent (no FIN, no reset reaches
/// the server) or lossy, as a pulled cable or a bad radio link would.
///
/// The names carry this process's id and a count. The destructor removes
/// the table and both namespaces, and with them the pair; a namespace left
/// by a process that died first is removed by the next pair made.
class NamespacePair {
public:
  /// Why a pair cannot be made here ("not running as root", "no `nft`
  /// command"); empty when it can be tried.
  static std::string unavailable_reason();

  /// Makes both namespaces, the pair and the table; throws
  /// std::runtime_error naming the step that failed, with what was made
  /// removed again.
  NamespacePair();
  ~NamespacePair();
  NamespacePair(const NamespacePair&) = delete;
  NamespacePair& operator=(const NamespacePair&) = delete;

  /// The calling thread in one of the namespaces for as long as this lives:
  /// the sockets it opens meanwhile stay in that namespace for good.
  class Inside {
  public:
    Inside(Inside&& other) noexcept;
    ~Inside();
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;
    Inside& operator=(Inside&&) = delete;

    /// Enters the namespace named `name` (under /run/netns); throws
    /// std::runtime_error when it can't.
    explicit Inside(const std::string& name);

  private:
    int home_fd_ = -1;
  };
  Inside enter_server() const { return Inside(server_); }
  Inside enter_client() const { return Inside(client_); }

  static constexpr const char* server_address() { return "10.231.0.1"; }
  static constexpr const char* client_address() { return "10.231.0.2"; }

  /// Drops every packet that goes in or out of the client's namespace.
  void drop_all();
  /// Drops about `percent` % of them at random, each way.
  void drop_at_random(int percent);
  /// Lets every packet through again.
  void pass_all();

private:
  void set_rule(const std::string& rule);
  void remove();

  std::string ip_;
  std::string nft_;
  std::string server_;
  std::string client_;
  bool table_made_ = false;
};

}  // namespace test_support
