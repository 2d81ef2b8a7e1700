#pragma once

// What the hand-over tests share: a loop run until a condition (bounded in
// time), credentials made in a temporary directory (pre-shared key files; a
// CA and host certificates made with the openssl command), and a standby's
// hooks that record what they were given.

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "move/handover_sender.hpp"
#include "move/handover_standby.hpp"
#include "move/handover_tls.hpp"
#include "tests/support/system_command.hpp"

namespace handover_test {

/// Runs `io` until `condition` holds or `timeout` passes; whether it held.
inline bool run_until(boost::asio::io_context& io, const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (io.stopped()) io.restart();
    io.run_one_for(std::chrono::milliseconds(20));
  }
  return true;
}

/// Runs `io` for `duration`, whatever happens.
inline void run_for(boost::asio::io_context& io, std::chrono::milliseconds duration) {
  run_until(
      io, [] { return false; }, duration);
}

inline std::string write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

/// A pre-shared key file in `dir`.
inline move::HandoverCredentials psk_credentials(const std::string& dir, const std::string& name,
                                                 const std::string& identity, const std::string& hex_key) {
  move::HandoverCredentials credentials;
  credentials.kind = move::HandoverCredentials::Kind::pre_shared_key;
  credentials.psk_file = write_file(dir + "/" + name, "identity " + identity + "\nkey " + hex_key + "\n");
  return credentials;
}

const std::string key_a = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string key_b = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";
const std::string key_384 =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f";

/// CAs and host certificates made with the openssl command in `dir`.
class Certificates {
public:
  explicit Certificates(std::string dir)
      : dir_(std::move(dir)), openssl_(test_support::find_system_program("openssl")) {}

  bool available() const { return !openssl_.empty(); }

  /// A self-signed CA `name` (name.pem, name.key).
  void make_ca(const std::string& name) {
    run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         path(name + ".key"), "-out", path(name + ".pem"), "-days", "2", "-subj", "/CN=" + name});
  }

  /// A host certificate `name` for `dns_name`, signed by CA `ca`.
  void make_host(const std::string& name, const std::string& dns_name, const std::string& ca) {
    run({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", path(name + ".key"),
         "-out", path(name + ".csr"), "-subj", "/CN=" + dns_name});
    write_file(path(name + ".ext"), "subjectAltName=DNS:" + dns_name +
                                        "\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
                                        "extendedKeyUsage=serverAuth,clientAuth\n");
    run({"x509", "-req", "-in", path(name + ".csr"), "-CA", path(ca + ".pem"), "-CAkey", path(ca + ".key"),
         "-CAcreateserial", "-out", path(name + ".pem"), "-days", "2", "-extfile", path(name + ".ext")});
  }

  /// Credentials of host `name`, trusting CA `ca`, expecting the peer to be `peer_name`.
  move::HandoverCredentials credentials(const std::string& name, const std::string& ca,
                                        const std::string& peer_name) const {
    move::HandoverCredentials credentials;
    credentials.kind = move::HandoverCredentials::Kind::certificate;
    credentials.certificate_file = path(name + ".pem");
    credentials.private_key_file = path(name + ".key");
    credentials.ca_file = path(ca + ".pem");
    credentials.peer_name = peer_name;
    return credentials;
  }

  std::string path(const std::string& file) const { return dir_ + "/" + file; }

private:
  void run(const std::vector<std::string>& arguments) {
    std::string output;
    if (test_support::run_system_command(openssl_, arguments, output) != 0) {
      throw std::runtime_error("openssl " + arguments[0] + ": " + output);
    }
  }

  std::string dir_;
  std::string openssl_;
};

/// A standby's hooks that record what they are given. By default the
/// restore succeeds at once; with `hold_restore` it waits for `finish_restore`.
struct RecordingRoom {
  std::vector<std::uint32_t> formats = {1};
  bool hold_restore = false;
  std::string restore_failure;
  std::vector<move::HandoverStandby::Incoming> restored;
  int served = 0;
  std::vector<std::string> discarded;
  std::function<void(const std::string&)> pending;

  move::HandoverStandby::Hooks hooks() {
    move::HandoverStandby::Hooks hooks;
    hooks.readable_formats = formats;
    hooks.restore = [this](const move::HandoverStandby::Incoming& incoming,
                           std::function<void(const std::string&)> done) {
      restored.push_back(incoming);
      if (hold_restore) {
        pending = std::move(done);
      } else {
        done(restore_failure);
      }
    };
    hooks.serve = [this] { ++served; };
    hooks.discard = [this](const std::string& reason) { discarded.push_back(reason); };
    return hooks;
  }

  void finish_restore(const std::string& failure = std::string()) {
    auto done = std::move(pending);
    pending = nullptr;
    if (done) done(failure);
  }
};

/// What a sender's hooks saw.
struct SendRecord {
  std::vector<std::uint32_t> paused_with;
  std::optional<move::HandoverSender::Result> result;
  std::string state = "the room's state";

  move::HandoverSender::Hooks hooks() {
    move::HandoverSender::Hooks hooks;
    hooks.pause_and_write_state = [this](std::uint32_t format) -> std::optional<std::string> {
      paused_with.push_back(format);
      return state;
    };
    hooks.done = [this](const move::HandoverSender::Result& r) { result = r; };
    return hooks;
  }
};

}  // namespace handover_test
