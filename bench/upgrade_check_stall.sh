#!/usr/bin/env bash
# How long a room stops answering its UDP status during an upgrade whose
# --upgrade-check leaves a job running in the background (`sleep N & exit 0`,
# as package scripts do), and how long the upgrade takes from the signal.
# The status is asked 10 times a second (under the per-address limit of 20);
# the figure is the longest time between two answers.
#
#   bench/upgrade_check_stall.sh [SERVER_BINARY [JOB_SECONDS]]
#
# Defaults: build/app/ombrelin-server and 25 s; the status is asked with
# $OMBRELIN_CLI, by default build/tools/ombrelin-cli. Runs on 127.0.0.1, in a
# temporary directory that it removes.
set -euo pipefail

ROOT_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
server="$(realpath "${1:-$ROOT_DIR/build/app/ombrelin-server}")"
job_seconds="${2:-25}"
cli="${OMBRELIN_CLI:-$ROOT_DIR/build/tools/ombrelin-cli}"
dir="$(mktemp -d)"
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT

port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
printf '{ "port": %s }\n' "$port" > "$dir/config.json"
cat > "$dir/wrapper" <<EOF
#!/bin/sh
if [ "\$1" = --upgrade-check ]; then
  sleep $job_seconds &
  exit 0
fi
exec '$server' "\$@"
EOF
chmod 755 "$dir/wrapper"
echo "$dir/wrapper" > "$dir/upgrade-binary"

(cd "$dir" && exec "$server" > "$dir/out.txt" 2>&1) &
pid=$!
now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
answers() { "$cli" status "127.0.0.1:$port" --timeout 100 > /dev/null 2>&1; }
for _ in $(seq 100); do answers && break; sleep 0.1; done

kill -USR2 "$pid"
signal_ms="$(now_ms)"
last_ms="$signal_ms"
longest_ms=0
done_ms=""
deadline_ms=$(( signal_ms + (job_seconds + 10) * 1000 ))
while [ "$(now_ms)" -lt "$deadline_ms" ]; do
  if answers; then
    t="$(now_ms)"
    gap=$(( t - last_ms ))
    [ "$gap" -gt "$longest_ms" ] && longest_ms="$gap"
    last_ms="$t"
    if [ -z "$done_ms" ] && grep -q "Upgrade done:" "$dir"/log/*.txt 2>/dev/null; then
      done_ms=$(( t - signal_ms ))
      # A second of answers after the upgrade, then the figures.
      deadline_ms=$(( t + 1000 ))
    fi
  fi
  sleep 0.1
done
echo "longest time without a status answer: ${longest_ms} ms"
echo "upgrade done after: ${done_ms:-(not done)} ms"
