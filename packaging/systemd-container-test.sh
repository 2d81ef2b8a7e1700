#!/usr/bin/env bash
# Tries the Debian package under a real systemd, as an operator would: boots
# systemd in a container (systemd-nspawn over an overlay of this machine's
# root, kept on a tmpfs, with a private network), installs the package there,
# runs two rooms with players in them, reloads, breaks one room's config,
# runs a third whose metrics are served over IPv6, rotates and ages the logs, upgrades the package with the players connected,
# and purges it.
#
#   packaging/systemd-container-test.sh [BUILD_DIR]     (default ./build)
#
# The packages come from `cpack -G DEB` in BUILD_DIR. The upgrade installs the
# same package under a later version, or OMBRELIN_NEXT_DEB (the server .deb of
# another build) when set. Each check prints "ok   WHAT" or "FAIL WHAT" (with
# what it saw); steps that need a feature this build lacks print
# "skip WHAT (skipped: not built)". The last line is "N passed, N failed"; the
# status is 1 when a check failed. Where it can't run at all (not root and no
# sudo without a password, no overlay file system, no systemd-nspawn, or a
# container that won't boot) it prints one line "skipped: WHY" and exits 0.
# The container is powered off, and everything mounted is unmounted, however
# the script ends; every wait is bounded.
set -uo pipefail

ROOT_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="$(cd "${1:-$ROOT_DIR/build}" 2>/dev/null && pwd || echo "${1:-$ROOT_DIR/build}")"

skip_all() {
  echo "skipped: $*"
  exit 0
}

if [ "$(id -u)" -ne 0 ]; then
  # The container needs root; a sudo that asks for no password will do.
  if command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
    exec sudo -n --preserve-env=OMBRELIN_NEXT_DEB "$0" "$BUILD_DIR"
  fi
  skip_all "the systemd container needs root (or sudo without a password)"
fi
for tool in systemd-nspawn nsenter dpkg-deb timeout; do
  command -v "$tool" >/dev/null 2>&1 || skip_all "$tool is not installed (Debian: systemd-container, util-linux, dpkg)"
done
[ -f "$BUILD_DIR/CPackConfig.cmake" ] || skip_all "no CPackConfig.cmake in $BUILD_DIR (build it first)"
cpack_command="$(sed -n 's/^CMAKE_CPACK_COMMAND:INTERNAL=//p' "$BUILD_DIR/CMakeCache.txt" 2>/dev/null)"
[ -x "$cpack_command" ] || cpack_command="$(command -v cpack || true)"
[ -n "$cpack_command" ] || skip_all "cpack is not installed"

# Bounds, in seconds.
boot_timeout=90
command_timeout=60
login_timeout=40
line_timeout=15
poweroff_timeout=30

work="$(mktemp -d /tmp/ombrelin-container.XXXXXX)"
fs="$work/fs"
root="$fs/root"
nspawn_pid=""
pid1=""
mounted=()

# Runs on every exit: powers the container off (a bounded wait, then kills
# it), unmounts what was mounted, in reverse order, and removes the work dir.
cleanup() {
  trap - EXIT INT TERM
  if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    if [ -n "$pid1" ]; then
      timeout 10 nsenter -t "$pid1" -a systemctl poweroff >/dev/null 2>&1 || true
    fi
    local waited=0
    while kill -0 "$nspawn_pid" 2>/dev/null && [ "$waited" -lt $((poweroff_timeout * 10)) ]; do
      sleep 0.1
      waited=$((waited + 1))
    done
    if kill -0 "$nspawn_pid" 2>/dev/null; then
      echo "container: no power-off within ${poweroff_timeout}s; killing it"
      kill -TERM "$nspawn_pid" 2>/dev/null || true
      sleep 2
      kill -KILL "$nspawn_pid" 2>/dev/null || true
    fi
    wait "$nspawn_pid" 2>/dev/null || true
  fi
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount "${mounted[i]}" 2>/dev/null || umount -l "${mounted[i]}" 2>/dev/null ||
      echo "container: could not unmount ${mounted[i]}"
  done
  if ! grep -q " $work/" /proc/mounts; then
    rm -rf "$work"
  else
    echo "container: $work is still mounted; left in place"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# --- The packages ---
debs="$work/debs"
mkdir -p "$debs" "$fs"
# cpack writes its install manifests into the build directory: it runs as
# the directory's owner, so that a run through sudo leaves nothing there that
# its owner can't write again.
mkdir -p "$work/cpack"
as_owner=()
build_owner="$(stat -c %U "$BUILD_DIR")"
if [ "$build_owner" != root ] && command -v runuser >/dev/null 2>&1; then
  chmod 0711 "$work"
  chown "$build_owner" "$work/cpack"
  as_owner=(runuser -u "$build_owner" --)
fi
if ! timeout 300 "${as_owner[@]}" "$cpack_command" -G DEB -B "$work/cpack" --config "$BUILD_DIR/CPackConfig.cmake" \
  >"$work/cpack.log" 2>&1; then
  echo "FAIL cpack -G DEB in $BUILD_DIR"
  tail -n 20 "$work/cpack.log" | sed 's/^/     | /'
  echo "0 passed, 1 failed"
  exit 1
fi
cp "$work"/cpack/ombrelin-server_*.deb "$debs/" 2>/dev/null
server_deb="$(basename "$(ls "$debs"/ombrelin-server_*.deb 2>/dev/null | head -n 1)")"
if [ -z "$server_deb" ]; then
  echo "FAIL cpack made no ombrelin-server package"
  echo "0 passed, 1 failed"
  exit 1
fi
# The upgrade: another build's package, or this one under a later version.
mkdir -p "$debs/next"
if [ -n "${OMBRELIN_NEXT_DEB:-}" ]; then
  cp "$OMBRELIN_NEXT_DEB" "$debs/next/"
else
  version="$(dpkg-deb -f "$debs/$server_deb" Version)"
  dpkg-deb -R "$debs/$server_deb" "$work/repack"
  sed -i "s/^Version: .*/Version: $version+rebuild1/" "$work/repack/DEBIAN/control"
  dpkg-deb -b --root-owner-group "$work/repack" "$debs/next/" >/dev/null
fi
next_deb="$(basename "$(ls "$debs"/next/*.deb 2>/dev/null | head -n 1)")"
# The package's upgrade loop tried with a stand-in server that hands over in
# place (upgrade_stand_in.cpp), whatever this build's server can do: the
# package with the stand-in as its server, under two later versions.
stand_in_built=no
mkdir -p "$debs/stand-in"
if "${CXX:-c++}" -O1 -o "$work/stand-in" "$ROOT_DIR/packaging/upgrade_stand_in.cpp" -lsystemd >"$work/stand-in.log" 2>&1; then
  stand_in_built=yes
  for n in 1 2; do
    rm -rf "$work/repack"
    dpkg-deb -R "$debs/$server_deb" "$work/repack"
    cp "$work/stand-in" "$work/repack/usr/bin/ombrelin-server"
    (cd "$work/repack" && find usr etc -type f -exec md5sum {} + >DEBIAN/md5sums)
    sed -i "s/^Version: .*/Version: $(dpkg-deb -f "$debs/$server_deb" Version)+standin$n/" "$work/repack/DEBIAN/control"
    dpkg-deb -b --root-owner-group "$work/repack" "$debs/stand-in/" >/dev/null
  done
fi

# --- The container ---
mount -t tmpfs -o mode=0755 tmpfs "$fs" 2>/dev/null || skip_all "can't mount a tmpfs"
mounted+=("$fs")
mkdir "$fs/upper" "$fs/work" "$root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$fs/upper,workdir=$fs/work" "$root" 2>/dev/null ||
  skip_all "can't mount an overlay of / (no overlay file system here)"
mounted+=("$root")

systemd-nspawn --directory="$root" --boot --private-network --register=no --keep-unit --link-journal=no \
  --bind-ro="$debs:/mnt/build" --console=read-only </dev/null >"$work/console.log" 2>&1 &
nspawn_pid=$!

# Its PID 1 is nspawn's child.
for _ in $(seq 1 $((boot_timeout * 10))); do
  pid1="$(pgrep -P "$nspawn_pid" 2>/dev/null | head -n 1 || true)"
  if [ -n "$pid1" ] && [ "$(cat "/proc/$pid1/comm" 2>/dev/null)" = systemd ]; then
    break
  fi
  pid1=""
  kill -0 "$nspawn_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$pid1" ] || skip_all "systemd-nspawn did not boot: $(tail -n 3 "$work/console.log" | tr '\n' ' ')"

# Runs a command inside the container, bounded.
inside() { timeout "$command_timeout" nsenter -t "$pid1" -a "$@"; }
in_sh() { inside /bin/sh -c "$1"; }

# Its manager answers once its bus is up; then wait for the boot to finish.
state=""
for _ in $(seq 1 $((boot_timeout * 10))); do
  if timeout 5 nsenter -t "$pid1" -a systemctl is-system-running >/dev/null 2>"$work/boot.err" ||
    ! grep -q 'Failed to connect to bus' "$work/boot.err"; then
    state="$(timeout "$boot_timeout" nsenter -t "$pid1" -a systemctl is-system-running --wait 2>"$work/boot.err" || true)"
    break
  fi
  kill -0 "$nspawn_pid" 2>/dev/null || break
  sleep 0.1
done
case "$state" in
  running | degraded) ;;
  *) skip_all "the container's systemd did not come up (\"$state\" $(head -c 200 "$work/boot.err")): $(tail -n 3 "$work/console.log" | tr '\n' ' ')" ;;
esac

# --- Checks ---
passed=0
failed=0
out="$work/check.out"

# check WHAT COMMAND...: runs COMMAND on the host; it passes with status 0.
check() {
  local what="$1"
  shift
  if "$@" >"$out" 2>&1; then
    echo "ok   $what"
    passed=$((passed + 1))
  else
    echo "FAIL $what"
    tail -n 25 "$out" | sed 's/^/     | /'
    failed=$((failed + 1))
  fi
}
# check_in WHAT SCRIPT: runs the shell script SCRIPT inside the container.
check_in() { check "$1" in_sh "$2"; }
skip_step() { echo "skip $1 (skipped: not built)"; }

lobby_port=$((20000 + RANDOM % 20000))
arena_port=$((lobby_port + 1 + RANDOM % 100))
metrics_port=$((arena_port + 1 + RANDOM % 100))
dir=/var/lib/ombrelin

# A player: `ombrelin-cli chat` as a transient service, reading what it says
# from a FIFO that another service holds open, writing what it sees to
# /root/NAME.out (which the host reads through the overlay).
start_player() {
  in_sh "mkfifo /root/$1.in &&
    systemd-run --quiet --unit=hold-$1 sh -c 'exec sleep 3600 > /root/$1.in' &&
    systemd-run --quiet --unit=player-$1 sh -c 'exec ombrelin-cli chat 127.0.0.1:$2 --name $1 < /root/$1.in > /root/$1.out 2>&1'"
}
stop_player() { in_sh "systemctl stop player-$1 hold-$1; rm -f /root/$1.in" >/dev/null 2>&1; }
say() { in_sh "echo '$2' > /root/$1.in"; }
# sees NAME REGEX SECONDS: waits, bounded, for a line matching REGEX in what NAME saw.
sees() {
  local seen="$root/root/$1.out" tenths=0
  until grep -Eq -- "$2" "$seen" 2>/dev/null; do
    if [ "$tenths" -ge $(($3 * 10)) ]; then
      echo "$1 did not see /$2/ within $3 s; it saw:"
      cat "$seen" 2>/dev/null
      return 1
    fi
    sleep 0.1
    tenths=$((tenths + 1))
  done
}
# The number of players a room's status answer counts.
count_of() { in_sh "ombrelin-cli status 127.0.0.1:$1 --raw --timeout 2000" | sed -n 's/.*"cnt":\([0-9]*\).*/\1/p'; }
# The name a room's status answer gives.
name_of() { in_sh "ombrelin-cli status 127.0.0.1:$1 --raw --timeout 2000" | sed -n 's/.*"nam":"\([^"]*\)".*/\1/p'; }
main_pid() { in_sh "systemctl show --property=MainPID --value ombrelin-server@$1"; }
expect_equal() {
  echo "$1: \"$2\", expected \"$3\""
  [ "$2" = "$3" ]
}
expect_count() { expect_equal "players in the room on port $1" "$(count_of "$1")" "$2"; }
expect_name() { expect_equal "name of the room on port $1" "$(name_of "$1")" "$2"; }
expect_pid() { expect_equal "main pid of $1" "$(main_pid "$1")" "$2"; }
fails() { ! "$@"; }
# Whether room $1, whose main process was $2, is now served from the installed
# binary by another main process (the child the room was handed to).
serves_from_child() {
  now="$(main_pid "$1")"
  echo "main pid of $1: \"$now\", was \"$2\""
  [ -n "$now" ] && [ "$now" != 0 ] && [ "$now" != "$2" ] &&
    in_sh "test /proc/$now/exe -ef /usr/bin/ombrelin-server && systemctl is-active ombrelin-server@$1"
}
write_config() {
  in_sh "printf '%s\n' '$2' > $dir/$1/config.json && chown ombrelin:ombrelin $dir/$1/config.json && chmod 0640 $dir/$1/config.json"
}

# Links under /etc/systemd/system that point at nothing, before the package came.
in_sh "find /etc/systemd/system -xtype l | sort" >"$work/dangling.before" 2>/dev/null

# --- Install and start two rooms ---
check "the package installs" in_sh "cp -r /mnt/build /root/debs && dpkg -i /root/debs/$server_deb"
check_in "it made the user, the unit, the tmpfiles.d rule and the logrotate snippet" \
  "id ombrelin && test -f /usr/lib/systemd/system/ombrelin-server@.service &&
   test -f /usr/lib/tmpfiles.d/ombrelin-server.conf && test -f /etc/logrotate.d/ombrelin-server &&
   systemctl cat ombrelin-server@lobby >/dev/null"

# What this build has: the usages name the newer features; a setting is
# built when --check shows it among the settings in effect.
server_help="$(in_sh "ombrelin-server --help" 2>/dev/null || true)"
cli_help="$(in_sh "ombrelin-cli --help" 2>/dev/null || true)"
metrics_setting=""
if in_sh "mkdir -p /root/probe && cd /root/probe && echo '{\"metrics_address\": \"127.0.0.1:1\"}' > config.json &&
  ombrelin-server --check 2>&1 | grep -q '^metrics_address:'" >/dev/null 2>&1; then
  metrics_setting=", \"metrics_address\": \"127.0.0.1:$metrics_port\""
fi

in_sh "install -d -o ombrelin -g ombrelin -m 0750 $dir/lobby $dir/arena"
write_config lobby "{\"port\": $lobby_port, \"server_name\": \"Lobby\"$metrics_setting}"
write_config arena "{\"port\": $arena_port, \"server_name\": \"Arena\"}"
check "two rooms start and are enabled" in_sh "systemctl enable --now ombrelin-server@lobby ombrelin-server@arena"
check_in "both are ready and say where they listen" \
  "for room in lobby:$lobby_port arena:$arena_port; do
     status=\$(systemctl show --property=StatusText --value ombrelin-server@\${room%%:*})
     echo \"\$room: \$status\"; case \"\$status\" in *\":\${room#*:} (TCP and UDP)\"*) ;; *) exit 1 ;; esac
   done"
both_named() { expect_name "$lobby_port" Lobby && expect_name "$arena_port" Arena; }
check "both answer a status query with their own name" both_named
check_in "the log directories are 0750 and the log files not world-readable" \
  "stat -c '%a %U %n' $dir/lobby/log $dir/lobby/log/*.txt && test \"\$(stat -c %a $dir/lobby/log)\" = 750 &&
   for f in $dir/lobby/log/*.txt; do case \$(stat -c %a \$f) in *[1-7]) exit 1 ;; esac; done"

# --- Players ---
start_player Ann "$lobby_port"
start_player Bob "$lobby_port"
start_player Cid "$arena_port"
players_in() {
  sees Ann 'connected as Ann' "$login_timeout" && sees Bob 'connected as Bob' "$login_timeout" &&
    sees Cid 'connected as Cid' "$login_timeout" &&
    # Bob joins after Ann, or is already there when Ann's room settles.
    sees Ann 'Bob \(#[0-9]+\) joined|present: .*Bob \(#[0-9]+\)' "$line_timeout"
}
check "three players log in, two to the lobby and one to the arena" players_in
say Ann "hello before the reload"
check "a chat line reaches the other player" sees Bob 'Ann \(#[0-9]+\): hello before the reload' "$line_timeout"
counted() { expect_count "$lobby_port" 2 && expect_count "$arena_port" 1; }
check "the rooms count their players" counted

# --- Reload ---
lobby_pid="$(main_pid lobby)"
arena_pid="$(main_pid arena)"
write_config lobby "{\"port\": $lobby_port, \"server_name\": \"Lobby two\"$metrics_setting}"
reloaded() { in_sh "systemctl reload ombrelin-server@lobby" && expect_name "$lobby_port" "Lobby two"; }
check "systemctl reload applies a changed name" reloaded
say Ann "hello after the reload"
stayed() {
  sees Bob 'Ann \(#[0-9]+\): hello after the reload' "$line_timeout" && expect_count "$lobby_port" 2 &&
    expect_pid lobby "$lobby_pid"
}
check "the players stay through the reload" stayed

# --- One room's config broken; the other room is never touched ---
write_config arena "{\"port\": $arena_port, \"server_name\": "
check "a reload of a broken config.json fails" fails in_sh "systemctl reload ombrelin-server@arena"
kept_going() { expect_pid arena "$arena_pid" && expect_count "$arena_port" 1 && expect_name "$arena_port" Arena; }
check "  and the room goes on with its settings and its player" kept_going
# Each kind of unusable file fails the start (the check before it) instead
# of starting a room on the default port.
start_fails() {
  in_sh "systemctl reset-failed ombrelin-server@arena" >/dev/null 2>&1
  fails in_sh "systemctl restart ombrelin-server@arena" &&
    expect_equal "the start's result" "$(in_sh "systemctl show --property=Result --value ombrelin-server@arena")" exit-code &&
    fails in_sh "ombrelin-cli status 127.0.0.1:39390 --timeout 500"
}
write_config arena "{\"port\": $arena_port,"
check "a room whose config.json is broken JSON fails to start" start_fails
in_sh "printf '{\"port\": $arena_port}\n' > $dir/arena/config.json && chown root:root $dir/arena/config.json &&
  chmod 0600 $dir/arena/config.json"
check "a room whose config.json is unreadable fails to start" start_fails
in_sh "rm -f $dir/arena/config.json"
check "a room without a config.json fails to start" start_fails
in_sh "systemctl stop ombrelin-server@arena; systemctl reset-failed ombrelin-server@arena" >/dev/null 2>&1
untouched() { expect_pid lobby "$lobby_pid" && expect_count "$lobby_port" 2; }
check "the other room kept its process and its players" untouched
write_config arena "{\"port\": $arena_port, \"server_name\": \"Arena\"}"
check "the mended room starts again" in_sh "systemctl start ombrelin-server@arena"
stop_player Cid
start_player Dan "$arena_port"
check "a player logs in to it" sees Dan 'connected as Dan' "$login_timeout"

# --- The admin console and the metrics, where this build has them ---
if grep -q 'admin' <<<"$cli_help" && in_sh "test -S $dir/lobby/admin.sock" >/dev/null 2>&1; then
  check_in "the admin console lists the lobby's players" \
    "ombrelin-cli admin $dir/lobby players > /root/players.txt; cat /root/players.txt; grep -q Ann /root/players.txt && grep -q Bob /root/players.txt"
  check_in "the admin console answers status" "ombrelin-cli admin $dir/lobby status"
else
  skip_step "the admin console"
fi
if [ -n "$metrics_setting" ]; then
  check_in "the lobby's metrics count its players" \
    "curl -fsS --max-time 5 http://127.0.0.1:$metrics_port/metrics > /root/metrics.txt; grep '^ombrelin_connections' /root/metrics.txt &&
     grep -Eq '^ombrelin_connections(\\{[^}]*\\})? 2\$' /root/metrics.txt"
  # A room whose metrics are served over IPv6, as docs/operating.md's
  # "[::1]:9390" has it: the unit must allow AF_INET6, and the loopback of
  # the container's own network must have ::1.
  check_in "the container's loopback has ::1" \
    "test \"\$(cat /proc/sys/net/ipv6/conf/lo/disable_ipv6)\" = 0 && ip -6 address show dev lo | grep -q 'inet6 ::1/128'"
  six_port=$((metrics_port + 1 + RANDOM % 100))
  six_metrics_port=$((six_port + 1 + RANDOM % 100))
  in_sh "install -d -o ombrelin -g ombrelin -m 0750 $dir/six"
  write_config six "{\"port\": $six_port, \"server_name\": \"Six\", \"metrics_address\": \"[::1]:$six_metrics_port\"}"
  check "a room with its metrics at [::1] starts" in_sh "systemctl start ombrelin-server@six"
  check_in "  and serves them over IPv6" \
    "for i in \$(seq 1 50); do curl -gfsS --max-time 5 'http://[::1]:$six_metrics_port/metrics' > /root/metrics6.txt && break; sleep 0.1; done
     grep -Eq '^ombrelin_connections(\\{[^}]*\\})? 0\$' /root/metrics6.txt"
  # Where a sandbox forbids IPv6, --check says so instead of OK (a room there
  # would run without its metrics).
  check_in "  and --check says so where the address family is forbidden" \
    "systemd-run --quiet --wait --pipe --property=RestrictAddressFamilies='AF_INET AF_UNIX' \
       --property=WorkingDirectory=$dir/six /usr/bin/ombrelin-server --check > /root/check6.txt 2>&1; status=\$?
     cat /root/check6.txt; test \$status -ne 0 && grep -q 'metrics_address \"\[::1\]:$six_metrics_port\": open: Address family not supported' /root/check6.txt"
  in_sh "systemctl stop ombrelin-server@six; rm -rf $dir/six" >/dev/null 2>&1
else
  skip_step "the metrics"
fi

# --- Logs ---
check_in "systemd-tmpfiles removes log files nobody touched for 30 days and keeps the current one" \
  "current=\$(ls -t $dir/lobby/log/*.txt | head -n 1) && old=$dir/lobby/log/log_2000-01-01T00_00_00.txt &&
   echo old > \$old && chown ombrelin:ombrelin \$old && touch -d '40 days ago' \$old &&
   systemd-tmpfiles --clean ombrelin-server.conf; ls -l $dir/lobby/log; test ! -e \$old && test -s \"\$current\""
# logrotate rotates without killing anybody: it asks for a new file only of
# servers that reopen their log on SIGUSR1.
if in_sh "command -v logrotate" >/dev/null 2>&1; then
  files_before="$(in_sh "ls $dir/lobby/log | wc -l")"
  check_in "logrotate takes the snippet and rotates the rooms' logs" \
    "logrotate -f /etc/logrotate.d/ombrelin-server && ls -l $dir/lobby/log && ls $dir/lobby/log | grep -q '\\.txt\\.1\$'"
  went_on() {
    expect_pid lobby "$lobby_pid" && expect_count "$lobby_port" 2 &&
      in_sh "systemctl is-active ombrelin-server@lobby ombrelin-server@arena"
  }
  check "  and the rooms and their players go on" went_on
  if grep -q 'SIGUSR1' <<<"$server_help"; then
    check_in "  and the server writes on in a new file" \
      "timeout $line_timeout sh -c 'until [ \$(ls $dir/lobby/log | grep -c \"\\.txt\$\") -ge 1 ]; do sleep 0.2; done' &&
       ls -l $dir/lobby/log && [ \$(ls $dir/lobby/log | wc -l) -gt $files_before ]"
  else
    skip_step "a new log file on SIGUSR1"
  fi
else
  skip_step "logrotate (not installed here)"
fi

# --- The package upgrade, with players connected ---
lobby_pid="$(main_pid lobby)"
arena_pid="$(main_pid arena)"
check "the package upgrades" in_sh "dpkg -i /root/debs/next/$next_deb > /root/upgrade.out 2>&1; status=\$?; cat /root/upgrade.out; exit \$status"
upgrade_out="$(cat "$root/root/upgrade.out" 2>/dev/null || true)"
says() { grep -q -- "$1" <<<"$upgrade_out"; }
if grep -q -- '--upgrade-check' <<<"$server_help"; then
  in_place() {
    echo "$upgrade_out"
    says 'ombrelin-server@lobby.service upgraded in place' && says 'ombrelin-server@arena.service upgraded in place' &&
      serves_from_child lobby "$lobby_pid" && serves_from_child arena "$arena_pid"
  }
  check "both rooms are upgraded in place, each now served by a child of its process" in_place
  say Ann "hello after the upgrade"
  chat_on() {
    sees Bob 'Ann \(#[0-9]+\): hello after the upgrade' "$line_timeout" &&
      expect_count "$lobby_port" 2 && expect_count "$arena_port" 1 &&
      in_sh "systemctl is-active player-Ann player-Bob player-Dan"
  }
  check "  and the players stay and chat on" chat_on
  # A new binary that answers the check and then crashes: the room's process
  # takes the room back, systemd still follows it, the players stay.
  lobby_pid="$(main_pid lobby)"
  in_sh "printf '#!/bin/sh\nif [ \"\$1\" = --upgrade-check ]; then exec /usr/bin/ombrelin-server \"\$@\"; fi\nkill -SEGV \$\$\n' > $dir/lobby/crashes &&
    chmod 0755 $dir/lobby/crashes && echo $dir/lobby/crashes > $dir/lobby/upgrade-binary &&
    chown ombrelin:ombrelin $dir/lobby/crashes $dir/lobby/upgrade-binary" >/dev/null 2>&1
  check "a new binary that crashes is signalled" in_sh "systemctl kill --kill-whom=main --signal=USR2 ombrelin-server@lobby"
  check_in "  and the room's process says so and serves on" \
    "timeout $line_timeout sh -c 'until grep -h \"ERROR: Upgrade not done: the new image\" $dir/lobby/log/*.txt; do sleep 0.2; done' |
       grep 'was killed by signal 11'"
  in_sh "rm -f $dir/lobby/upgrade-binary $dir/lobby/crashes" >/dev/null 2>&1
  say Ann "hello after the crash"
  crash_kept() {
    sees Bob 'Ann \(#[0-9]+\): hello after the crash' "$line_timeout" && expect_pid lobby "$lobby_pid" &&
      expect_count "$lobby_port" 2 && in_sh "systemctl is-active ombrelin-server@lobby player-Ann player-Bob"
  }
  check "  the unit stays active under the same main pid, and the players stay and chat on" crash_kept
else
  skip_step "the upgrade in place"
  restarted() {
    echo "$upgrade_out"
    says 'restarting ombrelin-server@lobby.service: ' && says 'restarting ombrelin-server@arena.service: ' &&
      [ "$(main_pid lobby)" != "$lobby_pid" ] && [ "$(main_pid arena)" != "$arena_pid" ] &&
      expect_name "$lobby_port" "Lobby two" && expect_name "$arena_port" Arena
  }
  check "each running room is restarted, with a line saying why" restarted
fi

# --- The upgrade loop with the stand-in: from the running room's server to
# the stand-in, then from the stand-in to a later stand-in, in place ---
if [ "$stand_in_built" = yes ]; then
  in_sh "systemctl stop player-Ann player-Bob player-Dan" >/dev/null 2>&1
  lobby_pid="$(main_pid lobby)"
  check "the package upgrades to the stand-in" \
    in_sh "dpkg -i /root/debs/stand-in/*+standin1_*.deb > /root/upgrade.out 2>&1; status=\$?; cat /root/upgrade.out; exit \$status"
  upgrade_out="$(cat "$root/root/upgrade.out" 2>/dev/null || true)"
  if grep -q -- '--upgrade-check' <<<"$server_help"; then
    to_stand_in() {
      echo "$upgrade_out"
      says 'ombrelin-server@lobby.service upgraded in place' && serves_from_child lobby "$lobby_pid"
    }
    check "  and the room's server hands over to it, as to a child" to_stand_in
  else
    to_stand_in() {
      echo "$upgrade_out"
      says "restarting ombrelin-server@lobby.service: its running server can't hand itself over" &&
        [ "$(main_pid lobby)" != "$lobby_pid" ] && [ "$(main_pid lobby)" != 0 ]
    }
    check "  and a room whose server can't hand itself over is restarted, saying why" to_stand_in
  fi
  lobby_pid="$(main_pid lobby)"
  check "the package upgrades from one stand-in to the next" \
    in_sh "dpkg -i /root/debs/stand-in/*+standin2_*.deb > /root/upgrade.out 2>&1; status=\$?; cat /root/upgrade.out; exit \$status"
  upgrade_out="$(cat "$root/root/upgrade.out" 2>/dev/null || true)"
  stand_in_in_place() {
    echo "$upgrade_out"
    says 'ombrelin-server@lobby.service upgraded in place' && says 'ombrelin-server@arena.service upgraded in place' &&
      ! says 'restarting' && expect_pid lobby "$lobby_pid" &&
      in_sh "test /proc/$lobby_pid/exe -ef /usr/bin/ombrelin-server && systemctl is-active ombrelin-server@lobby"
  }
  check "  in place, in the same process, restarting nothing" stand_in_in_place
else
  echo "skip the upgrade loop with a stand-in server (it did not build: $(head -c 200 "$work/stand-in.log"))"
fi

# --- Purge ---
check "the package purges" in_sh "dpkg --purge ombrelin-server"
check_in "no room runs any more, and nothing of the package is left" \
  "! pgrep -x ombrelin-server && test -z \"\$(systemctl list-units --no-legend --state=active 'ombrelin-server@*')\" &&
   test ! -e $dir && test ! -e /etc/logrotate.d/ombrelin-server && test ! -e /usr/lib/systemd/system/ombrelin-server@.service"
no_dangling() {
  in_sh "find /etc/systemd/system -xtype l | sort" >"$work/dangling.after" 2>&1 &&
    diff "$work/dangling.before" "$work/dangling.after"
}
check "the purge leaves no dangling links" no_dangling

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
