#!/usr/bin/env bash
# Shared by run.sh, test.sh and bench/run.sh: installs the Debian packages
# that are missing (only those), then configures and builds into ./build.
# Sourced, not run: it leaves BUILD_DIR set for the caller.
#
# By default it installs what building and running a room needs, and builds
# the server, the CLI and the SDK. A caller that runs the tests or the
# benchmarks sets OMBRELIN_SETUP_TESTS=1 first: the test tools are installed
# too, and the build gets the tests and the benchmarks.
set -euo pipefail

ROOT_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT_DIR/build}"
OMBRELIN_SETUP_TESTS="${OMBRELIN_SETUP_TESTS:-0}"

# Building a room (and its Debian packages: cpack reads the binaries'
# library dependencies with dpkg-shlibdeps, from dpkg-dev; help2man makes the
# manual pages ombrelin-server(8) and ombrelin-cli(1) from the programs'
# --help at build time) and running it. libssl-dev carries both of OpenSSL's
# libraries: libcrypto (every layer's ciphers and keys) and libssl (the TLS 1.3
# channel that hands a room to a standby on another host, move/). libmnl-dev:
# the netlink helpers with which move/ takes the service address off an
# interface and puts it on one.
ROOM_PACKAGES=(
  g++ cmake make pkg-config
  libboost-dev libboost-thread-dev libboost-filesystem-dev
  libboost-date-time-dev libboost-system-dev
  libssl-dev liblz4-dev libsystemd-dev
  dpkg-dev
  help2man
  libmnl-dev
)
# Intel's multi-buffer AES, which encrypts many sessions' streams side by side,
# is packaged for amd64 only; elsewhere the server encrypts with OpenSSL alone.
if [ "$(dpkg --print-architecture 2>/dev/null)" = amd64 ]; then
  ROOM_PACKAGES+=(libipsec-mb-dev)
fi
# The tests, the benchmarks and the fuzz targets: GoogleTest, Google
# Benchmark, the openssl command (the crypto tests check against it; the
# hand-over tests make their CA and host certificates with it), clang
# and its runtimes (fuzzing), redis-server (the benchmarks' yardstick),
# systemd-container, logrotate and curl (the package tried under a real
# systemd, packaging/systemd-container-test.sh), Prometheus with promtool,
# which the metrics' tests run against the server, and iproute2 and nftables,
# whose `ip` makes the dead-link tests' network namespaces and veth pair and
# whose `nft` drops a player's packets in them.
TEST_PACKAGES=(
  libgtest-dev libbenchmark-dev
  openssl
  clang libclang-rt-dev llvm
  redis-server
  systemd-container
  logrotate
  curl
  prometheus
  iproute2 nftables
)

PACKAGES=("${ROOM_PACKAGES[@]}")
if [ "$OMBRELIN_SETUP_TESTS" = 1 ]; then
  PACKAGES+=("${TEST_PACKAGES[@]}")
fi

missing_packages() {
  local pkg
  for pkg in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      printf '%s\n' "$pkg"
    fi
  done
}

install_missing() {
  local missing
  mapfile -t missing < <(missing_packages)
  if [ "${#missing[@]}" -eq 0 ]; then
    return 0
  fi
  echo "Installing: ${missing[*]}"
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
      echo "error: these packages are missing and neither root nor sudo is available: ${missing[*]}" >&2
      exit 1
    fi
    sudo=(sudo)
  fi
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# The value of a boolean option in the build directory's cache ("ON", "OFF" or empty).
cached_option() {
  sed -n "s/^$1:BOOL=//p" "$BUILD_DIR/CMakeCache.txt" 2>/dev/null | head -n 1
}

build() {
  local jobs tests=OFF
  jobs="$(nproc 2>/dev/null || echo 2)"
  if [ "$OMBRELIN_SETUP_TESTS" = 1 ]; then
    tests=ON
  fi
  if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
    cmake -S "$ROOT_DIR" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DOMBRELIN_BUILD_TESTS="$tests" -DOMBRELIN_BUILD_BENCH="$tests"
  elif [ "$tests" = ON ] && { [ "$(cached_option OMBRELIN_BUILD_TESTS)" = OFF ] || [ "$(cached_option OMBRELIN_BUILD_BENCH)" = OFF ]; }; then
    # A build that run.sh made without them; one that has them keeps them.
    cmake -S "$ROOT_DIR" -B "$BUILD_DIR" -DOMBRELIN_BUILD_TESTS=ON -DOMBRELIN_BUILD_BENCH=ON
  fi
  cmake --build "$BUILD_DIR" --parallel "$jobs"
}

install_missing
build
