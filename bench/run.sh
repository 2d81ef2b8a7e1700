#!/usr/bin/env bash
# The benchmark suite: installs what is missing (redis-server included) and
# builds, as ./run.sh does, then runs ombrelin-bench against the built
# ombrelin-server and Debian's redis-server, both on loopback ports picked at
# run time, and prints one table. A full run also writes the table at the
# top of bench/RESULTS.md with the machine's core count, the date and the
# command, above the earlier sittings, which it keeps.
#
#   bench/run.sh                  # the suite's scenarios, every setting (a few minutes); as root,
#                                 # chat and movement again with the clients behind a veth pair
#   bench/run.sh --quick          # every scenario at smaller settings, under a minute; ./test.sh runs it
#   bench/run.sh --server PATH    # measure another build of ombrelin-server
#   bench/run.sh chat movement --threads 8
#   bench/run.sh soak --clients 200 --seconds 600
#
# Every other argument goes to ombrelin-bench (build/bench/ombrelin-bench
# --help lists its scenarios and options). The last line is "N passed, N
# failed" over the scenarios; the status is non-zero when a scenario could
# not run, never because a figure is slow.
set -euo pipefail

BENCH_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# The benchmarks and redis-server come with the test tools.
OMBRELIN_SETUP_TESTS=1
source "$BENCH_DIR/../scripts/setup.sh"

command_line="bench/run.sh${*:+ $*}"
server="$BUILD_DIR/app/ombrelin-server"
server_text="build/app/ombrelin-server of $(git -C "$BENCH_DIR/.." rev-parse --short HEAD 2>/dev/null || echo 'this tree')"
quick=0
netns=0
args=()
while [ "$#" -gt 0 ]; do
  case "$1" in
    --server) server="$2"; server_text="$2"; shift 2 ;;
    --quick) quick=1; args+=("$1"); shift ;;
    --netns) netns=1; shift ;;
    *) args+=("$1"); shift ;;
  esac
done
# A full run also measures chat and movement with the clients in a network
# namespace of their own (rows "(veth)"; skipped with the reason when not
# root); --quick leaves that setting out unless --netns is given too.
if [ "$quick" -eq 0 ] || [ "$netns" -eq 1 ]; then
  args+=(--netns)
fi

redis=()
if command -v redis-server >/dev/null 2>&1; then
  redis=(--redis "$(command -v redis-server)")
fi

# Room for 1000 sessions and more, in this shell and so in the generator.
ulimit -n 8192 2>/dev/null || ulimit -n "$(ulimit -Hn)"

table="$(mktemp)"
trap 'rm -f "$table"' EXIT
status=0
"$BUILD_DIR/bench/ombrelin-bench" --server "$server" "${redis[@]}" "${args[@]}" >"$table" || status=$?
cat "$table"

if [ "$quick" -eq 0 ]; then
  # The new sitting goes on top; every earlier one is kept below it, since
  # the file is where figures are compared across builds and days.
  earlier="$(mktemp)"
  trap 'rm -f "$table" "$earlier"' EXIT
  if [ -f "$BENCH_DIR/RESULTS.md" ]; then
    # Without the file's title, and with a heading for a sitting that had none.
    awk 'NR == 1 && /^# / { next }
         !seen && /^[[:space:]]*$/ { next }
         !seen { seen = 1; if ($0 !~ /^## /) print "## An earlier sitting\n" }
         { print }' "$BENCH_DIR/RESULTS.md" >"$earlier"
  fi
  {
    echo "# Benchmark results"
    echo
    echo "## $(date -u '+%Y-%m-%d %H:%M UTC'): \`$command_line\`"
    echo
    echo "- Date: $(date -u '+%Y-%m-%d %H:%M UTC')"
    echo "- Machine: $(nproc) cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'))"
    echo "- Command: \`$command_line\`"
    echo "- Server under test: $server_text; anchor: $(redis-server --version 2>/dev/null | cut -d' ' -f1-3 || echo 'none')"
    echo
    # The table and any failure; the count of scenarios is for ./test.sh.
    grep -Ev '^[0-9]+ passed, [0-9]+ failed$' "$table"
    if [ -s "$earlier" ]; then
      echo
      cat "$earlier"
    fi
  } >"$BENCH_DIR/RESULTS.md.new"
  mv "$BENCH_DIR/RESULTS.md.new" "$BENCH_DIR/RESULTS.md"
  echo "Written to bench/RESULTS.md"
fi
exit "$status"
