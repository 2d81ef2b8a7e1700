#pragma once

// Runs the openssl command line on files in a temporary directory, so that our
// cryptography is checked against an independent implementation.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "tests/support/net.hpp"

namespace crypto_test {

inline std::string to_hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 0x0f];
  }
  return out;
}

/// Files and openssl runs in one temporary directory.
class OpenSsl {
public:
  std::string path(const std::string& name) const { return dir_.path() + "/" + name; }

  void write(const std::string& name, const std::string& bytes) const {
    std::ofstream out(path(name), std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path(name));
  }

  std::string read(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path(name));
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  /// Runs "openssl <args>" in the directory; true when it exits with status 0.
  bool run(const std::string& args) const {
    const std::string command = "cd '" + dir_.path() + "' && /usr/bin/openssl " + args + " >openssl.log 2>&1";
    return std::system(command.c_str()) == 0;
  }

  /// Like run, but a failure is the test set-up's failure.
  void must_run(const std::string& args) const {
    if (!run(args)) throw std::runtime_error("openssl " + args + " failed: " + read("openssl.log"));
  }

  /// A new RSA key in <name>.pem, returning its public half as DER SubjectPublicKeyInfo.
  std::string make_rsa_key(const std::string& name, unsigned bits) const {
    must_run("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:" + std::to_string(bits) + " -out " + name + ".pem");
    must_run("pkey -in " + name + ".pem -pubout -outform DER -out " + name + ".pub.der");
    return read(name + ".pub.der");
  }

private:
  test_support::TempDir dir_;
};

}  // namespace crypto_test
