#!/usr/bin/env bash
# Installs what is missing, builds, and runs every suite, one after the other:
#   tests      the whole suite as built normally (./build)
#   container  the Debian package under a real systemd booted in a container
#              (packaging/systemd-container-test.sh; needs root or sudo
#              without a password, and skips with one line where it can't run)
#   asan       the whole suite under AddressSanitizer and UBSan (./build-asan)
#   tsan       the whole suite under ThreadSanitizer (./build-tsan)
#   bench      a few seconds of every benchmark scenario (bench/run.sh --quick)
#   fuzz       every fuzz target for a few seconds (./build-fuzz, clang)
# Each build directory is kept and built incrementally. The suites never run
# at the same time, because the process tests of one would meet the hosting
# object of another. Arguments are passed to every ctest run (e.g. -R Frame).
# The last line is "N passed, N failed" over all suites; the status is non-zero
# when anything failed or did not build.
set -euo pipefail
ROOT_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# The test tools as well as what a room needs, and a build with the tests.
OMBRELIN_SETUP_TESTS=1
source "$ROOT_DIR/scripts/setup.sh"
jobs="$(nproc 2>/dev/null || echo 2)"
FUZZ_SECONDS="${FUZZ_SECONDS:-5}"
# The container suite's bound: it takes well under a minute.
CONTAINER_TIMEOUT_SECONDS=600

# ThreadSanitizer runs the whole suite rather than a list of the tests that
# start threads: most do (the log, the purge worker, the watcher, the signal
# waiter, every server loop on its own thread, the server binary), and a list
# by name would miss every new one.

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1:suppressions=$ROOT_DIR/tests/ubsan.supp}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$ROOT_DIR/tests/tsan.supp}"

total_passed=0
total_failed=0
summary=()

# Adds a finished suite's counts from its log: ctest's "X tests failed out of
# Y", or a plain "N passed, N failed" line; a suite that printed neither
# counts as one, passed or failed by its status, unless it said only that it
# was skipped ("skipped: WHY"), which counts as nothing and is shown as such.
count_suite() {
  local name="$1" log="$2" status="$3" passed=0 failed=0 line
  line="$(grep -E '[0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1 || true)"
  if [ -n "$line" ]; then
    failed="$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")"
    passed=$(( $(sed -E 's/.* tests failed out of ([0-9]+).*/\1/' <<<"$line") - failed ))
  else
    line="$(grep -E '^[0-9]+ passed, [0-9]+ failed$' "$log" | tail -n 1 || true)"
    if [ -n "$line" ]; then
      passed="${line%% passed*}"
      failed="$(sed -E 's/.*, ([0-9]+) failed/\1/' <<<"$line")"
    fi
  fi
  if [ -z "$line" ] && [ "$status" -eq 0 ] && grep -q '^skipped: ' "$log"; then
    summary+=("$(printf '%-6s %s' "$name" "$(grep -m 1 '^skipped: ' "$log")")")
    return 0
  fi
  if [ "$status" -ne 0 ] && [ "$failed" -eq 0 ]; then
    failed=1
  elif [ "$status" -eq 0 ] && [ "$passed" -eq 0 ] && [ "$failed" -eq 0 ]; then
    passed=1
  fi
  total_passed=$((total_passed + passed))
  total_failed=$((total_failed + failed))
  summary+=("$(printf '%-6s %s passed, %s failed' "$name" "$passed" "$failed")")
}

# Runs one suite with its output shown and kept for counting.
run_suite() {
  local name="$1" status=0
  shift
  local log="$BUILD_DIR/test-$name.log"
  echo "=== $name"
  "$@" 2>&1 | tee "$log" || status=$?
  count_suite "$name" "$log" "$status"
}

# Configures a build directory with its options (a kept one keeps its cache,
# so this only applies options that changed), then builds what has changed.
build_tree() {
  local dir="$1"
  shift
  cmake -S "$ROOT_DIR" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOMBRELIN_BUILD_BENCH=ON "$@" >/dev/null
  cmake --build "$dir" --parallel "$jobs"
}

sanitized_suite() {
  local dir="$1" options="$2"
  shift 2
  build_tree "$dir" "$options" && ctest --test-dir "$dir" --output-on-failure --parallel "$jobs" "$@"
}

run_suite tests ctest --test-dir "$BUILD_DIR" --output-on-failure --parallel "$jobs" "$@"
run_suite container timeout "$CONTAINER_TIMEOUT_SECONDS" "$ROOT_DIR/packaging/systemd-container-test.sh" "$BUILD_DIR"
# A few seconds of every benchmark scenario, so the suite never rots.
run_suite bench "$ROOT_DIR/bench/run.sh" --quick
run_suite asan sanitized_suite "$ROOT_DIR/build-asan" -DOMBRELIN_SANITIZE=ON "$@"
run_suite tsan sanitized_suite "$ROOT_DIR/build-tsan" -DOMBRELIN_TSAN=ON "$@"
run_suite fuzz "$ROOT_DIR/fuzz/run.sh" "$FUZZ_SECONDS"

echo "=== summary"
printf '%s\n' "${summary[@]}"
echo "$total_passed passed, $total_failed failed"
[ "$total_failed" -eq 0 ]
