#!/usr/bin/env bash
# Builds every fuzz target into ./build-fuzz (clang, libFuzzer, ASan, UBSan)
# and runs them all at once, one process each, for SECONDS (default 60).
# Each target grows its corpus in build-fuzz/fuzz/corpus/<target> from the
# seeds its build wrote, works in build-fuzz/fuzz/work/<target>, and leaves
# what it finds (crash-*, leak-*, timeout-*, oom-*) in build-fuzz/fuzz/findings/<target>/.
# Prints one line per target with its executions per second and its findings,
# then "N passed, N failed"; the status is non-zero when any target found something.
set -euo pipefail
seconds="${1:-60}"
ROOT_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
FUZZ_BUILD_DIR="${FUZZ_BUILD_DIR:-$ROOT_DIR/build-fuzz}"
jobs="$(nproc 2>/dev/null || echo 2)"
# An input that takes longer than this is a finding (timeout-*).
per_input_timeout_seconds=10

if [ ! -f "$FUZZ_BUILD_DIR/CMakeCache.txt" ]; then
  CC=clang CXX=clang++ cmake -S "$ROOT_DIR" -B "$FUZZ_BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DOMBRELIN_FUZZ=ON -DOMBRELIN_BUILD_TESTS=OFF -DOMBRELIN_BUILD_BENCH=OFF
fi
cmake --build "$FUZZ_BUILD_DIR" --target ombrelin_fuzz --parallel "$jobs"

out="$FUZZ_BUILD_DIR/fuzz"
mapfile -t targets < <(grep -v '^$' "$out/targets.txt")
started="$out/.run-started"
touch "$started"
# Leaks are findings too; UB ends the input like a crash.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

pids=()
for target in "${targets[@]}"; do
  mkdir -p "$out/corpus/$target" "$out/findings/$target" "$out/work/$target"
  (
    cd "$out/work/$target"
    exec "$out/$target" -max_total_time="$seconds" -timeout="$per_input_timeout_seconds" \
      -print_final_stats=1 -close_fd_mask=1 -artifact_prefix="$out/findings/$target/" \
      "$out/corpus/$target" "$out/seeds/$target"
  ) >"$out/work/$target.log" 2>&1 &
  pids+=("$!")
done

passed=0
failed=0
for i in "${!targets[@]}"; do
  target="${targets[$i]}"
  status=0
  wait "${pids[$i]}" || status=$?
  log="$out/work/$target.log"
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
  rate="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)"
  mapfile -t found < <(find "$out/findings/$target" -type f -newer "$started" | sort)
  if [ "$status" -eq 0 ] && [ "${#found[@]}" -eq 0 ]; then
    passed=$((passed + 1))
    echo "$target: ${rate:-?} exec/s, ${runs:-?} runs, no findings"
  else
    failed=$((failed + 1))
    echo "$target: ${rate:-?} exec/s, ${runs:-?} runs, FAILED (status $status), findings: ${found[*]:-none}; log $log"
    grep -m 1 -E '^(==[0-9]+==ERROR|SUMMARY|.*runtime error)' "$log" || true
  fi
done
rm -f "$started"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
