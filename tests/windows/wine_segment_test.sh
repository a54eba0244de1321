#!/usr/bin/env bash
# A real segment under Wine: two network namespaces joined by a veth pair, the
# PC's end (198.18.10.2, index 2) in one and the units' end (198.18.10.11-13,
# index 3) in a namespace of its own, made by this script; nothing leaves them.
#   1. The Linux quivo-unit-sim serves three QZ units (no authentication, MD5,
#      SHA-256) on the units' side; quivo.exe under Wine, with its Wine server
#      started inside the PC's namespace, lists the adapter, searches the units
#      and writes an image into each of them; then the window (quivo-updater's
#      own Win32 test, on the run's display) searches them and writes one.
#   2. quivo-unit-sim.exe under Wine (its server now inside the units' namespace)
#      serves one unit on its interface; the Linux quivo searches and writes it.
# A unit takes an image only when its size and MD5 match the invitation: each
# "image of N bytes received" line is an exact image.
#
#   tests/windows/wine_segment_test.sh LINUX_BUILD WINDOWS_BUILD
# Exits 77 (skipped) with the reason when not root or without namespaces.
set -euo pipefail

linux=$(cd "$1" && pwd)
windows=$(cd "$2" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
SKIP=77
LIMIT_S=${QUIVO_WINE_SEGMENT_LIMIT_S:-420}

skip() { echo "SKIP: $*"; exit "$SKIP"; }

if [ -z "${QUIVO_WINE_SEGMENT_INSIDE:-}" ]; then
  [ "$(id -u)" = 0 ] || skip "the Wine segment test makes network namespaces, which needs root"
  unshare -n true 2>/dev/null || skip "this machine cannot make network namespaces (unshare -n failed)"
  command -v ip >/dev/null && command -v nsenter >/dev/null || skip "ip and nsenter are needed"
  for f in "$linux/cli/quivo" "$linux/sim/quivo-unit-sim" "$windows/cli/quivo.exe" "$windows/sim/quivo-unit-sim.exe"; do
    [ -x "$f" ] || [ -f "$f" ] || { echo "FAIL: $f is missing: build both first" >&2; exit 1; }
  done
  # Everything below runs in a new network namespace (the PC's), bounded in time.
  export QUIVO_WINE_SEGMENT_INSIDE=1
  exec timeout --kill-after=10 "$LIMIT_S" unshare -n -- "$0" "$@"
fi

PC=198.18.10.2
UNITS=(198.18.10.11 198.18.10.12 198.18.10.13)
SEG=198.18.10.0/24
work=$(mktemp -d "${TMPDIR:-/tmp}/quivo-wine-segment.XXXXXX")
prefix="$windows/wine-segment"       # a prefix no server outside these namespaces uses
holder=""
sim_pid=""

step() { printf '== %s (at %d s)\n' "$*" "$SECONDS"; }
fail() { echo "FAIL: $*" >&2; exit 1; }

cleanup() {
  set +e
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  WINEPREFIX=$prefix wineserver -k >/dev/null 2>&1
  [ -n "$holder" ] && kill "$holder" 2>/dev/null && wait "$holder" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Waits (up to $2 s) until file $1 holds a line matching $3.
wait_for_line() {
  local file=$1 seconds=$2 pattern=$3 i
  for ((i = 0; i < seconds * 10; i++)); do
    grep -qE "$pattern" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "--- $file:" >&2
  cat "$file" >&2 || true
  fail "no line matching \"$pattern\" within $seconds s"
}

step "the segment"
ip link set lo up
unshare -n -- sleep 100000 &
holder=$!
units_ns() { nsenter -t "$holder" -n -- "$@"; }
# Explicit, contiguous indexes: IP Helper under Wine reports the Linux ones.
ip link add veth0 index 2 type veth peer name veth1 index 3
ip link set veth1 netns "$holder"
ip addr add "$PC/24" dev veth0
ip link set veth0 up
units_ns ip link set lo up
for a in "${UNITS[@]}"; do units_ns ip addr add "$a/24" dev veth1; done
units_ns ip link set veth1 up

source "$here/../../scripts/wine-session.sh"
wine_prepare "$prefix" || fail "the Wine prefix $prefix could not be made"
# In a folder with a Japanese name: the path travels as UTF-8 and UTF-16.
image="$work/ファーム 更新/QZ_segment.bin"
mkdir -p "$(dirname "$image")"
head -c 300000 /dev/urandom >"$image"
SIZE=$(stat -c %s "$image")

# ---- 1. quivo.exe under Wine against the Linux units ----
step "Linux quivo-unit-sim on the units' side"
# nsenter itself (not a shell around it) in the background, so that $! is the simulator.
nsenter -t "$holder" -n -- "$linux/sim/quivo-unit-sim" --segment "$SEG" --discovery-port 30718 \
  --unit "addr=${UNITS[0]} type=S ver=210 model=1 mode=1 mac=02-00-00-00-00-0b" \
  --unit "addr=${UNITS[1]} type=S ver=211 model=1 mode=1 mac=02-00-00-00-00-0c delay=150 auth=md5 authpass=md5-secret" \
  --unit "addr=${UNITS[2]} type=S ver=212 model=1 mode=1 mac=02-00-00-00-00-0d delay=300 auth=sha256 authpass=sha-secret" \
  >"$work/linux-sim.log" 2>&1 &
sim_pid=$!
wait_for_line "$work/linux-sim.log" 30 "discovery on"

step "a Wine server inside the PC's namespace"
wineserver -k >/dev/null 2>&1 || true
wineserver -w >/dev/null 2>&1 || true
wineserver -p >/dev/null 2>&1 </dev/null
wine cmd /c exit 0 >/dev/null 2>&1 </dev/null || true
exe() { wine "$@" 2>"$work/wine.err" | tr -d '\r'; }

step "quivo.exe adapters"
adapters=$(exe "$windows/cli/quivo.exe" adapters) || fail "quivo.exe adapters failed: $adapters"
echo "$adapters"
grep -q "$PC" <<<"$adapters" || fail "quivo.exe adapters does not list $PC"

step "quivo.exe search"
found=$(exe "$windows/cli/quivo.exe" search --local "$PC") || fail "quivo.exe search failed: $found"
echo "$found"
for a in "${UNITS[@]}"; do
  grep -q "^$a / 02-00-00-00-00-" <<<"$found" || fail "quivo.exe search did not find $a"
done

write_with() {   # password, unit
  QUIVO_AUTH_PASSWORD=$1 exe "$windows/cli/quivo.exe" write --local "$PC" --unit "$2" \
    --file "$(winepath -w "$image" 2>/dev/null)" --yes
}
step "quivo.exe write: no authentication, MD5, SHA-256"
write_with "" "${UNITS[0]}" || fail "quivo.exe write into ${UNITS[0]} (no authentication) failed"
write_with md5-secret "${UNITS[1]}" || fail "quivo.exe write into ${UNITS[1]} (MD5) failed"
write_with sha-secret "${UNITS[2]}" || fail "quivo.exe write into ${UNITS[2]} (SHA-256) failed"
for a in "${UNITS[@]}"; do
  wait_for_line "$work/linux-sim.log" 10 "^$a: image of $SIZE bytes received"
done
# A wrong password is refused by the unit and reported.
if write_with wrong "${UNITS[2]}" >/dev/null; then fail "a wrong SHA-256 password was taken"; fi

step "quivo-updater.exe under Wine: a search lists the units, a write goes into the first"
# The window's own test, driven through its messages on the display of the run.
if [ -z "${DISPLAY:-}" ]; then
  fail "the window needs a display: run this from scripts/test.sh, or with DISPLAY set before the Wine server starts"
fi
QUIVO_SEGMENT_UNITS=$(IFS=,; echo "${UNITS[*]}") QUIVO_SEGMENT_IMAGE=$(winepath -w "$image" 2>/dev/null) \
  wine "$windows/tests/app/win32/win32_window_tests.exe" --gtest_filter='Win32WindowSegment.*' \
  >"$work/window.log" 2>&1 </dev/null || { tr -d '\r' <"$work/window.log" >&2; fail "the window on the segment"; }
tr -d '\r' <"$work/window.log" | grep -E '^\[ +(OK|SKIPPED|FAILED) +\]' || true
grep -q '\[  PASSED  \] 1 test' "$work/window.log" || { tr -d '\r' <"$work/window.log" >&2; fail "the window's segment test did not run"; }
wait_for_line "$work/linux-sim.log" 10 "^${UNITS[0]}: image of $SIZE bytes received.*"
[ "$(grep -c "^${UNITS[0]}: image of $SIZE bytes received" "$work/linux-sim.log")" -ge 2 ] ||
  fail "the window's write did not reach ${UNITS[0]} whole"

kill "$sim_pid"; wait "$sim_pid" 2>/dev/null || true; sim_pid=""
wineserver -k >/dev/null 2>&1 || true
wineserver -w >/dev/null 2>&1 || true

# ---- 2. quivo-unit-sim.exe under Wine, searched and written by the Linux quivo ----
step "quivo-unit-sim.exe under Wine on the units' side"
units_ns wineserver -p >/dev/null 2>&1 </dev/null
units_ns wine cmd /c exit 0 >/dev/null 2>&1 </dev/null || true
nsenter -t "$holder" -n -- wine "$windows/sim/quivo-unit-sim.exe" --segment "$SEG" --discovery-port 30718 \
  --unit "addr=${UNITS[0]} type=S ver=220 model=2 mode=1 mac=02-00-00-00-00-21 auth=sha256 authpass=win-secret" \
  >"$work/wine-sim.log" 2>&1 &
sim_pid=$!
wait_for_line "$work/wine-sim.log" 60 "discovery on"

step "Linux quivo search and write"
found=$("$linux/cli/quivo" search --local "$PC") || fail "quivo search failed: $found"
echo "$found"
grep -q "^${UNITS[0]} / 02-00-00-00-00-21 / QZ-M02" <<<"$found" || fail "quivo did not find the unit of quivo-unit-sim.exe"
QUIVO_AUTH_PASSWORD=win-secret "$linux/cli/quivo" write --local "$PC" --unit "${UNITS[0]}" \
  --file "$image" --yes || fail "quivo write into quivo-unit-sim.exe failed"
wait_for_line "$work/wine-sim.log" 10 "^${UNITS[0]}: image of $SIZE bytes received"

step "Ctrl+C stops quivo-unit-sim.exe cleanly"
# Wine hands a SIGINT to a console program as Ctrl+C.
kill -INT "$sim_pid"
wait_for_line "$work/wine-sim.log" 20 "stopped \\(Ctrl\\+C\\)"
wait "$sim_pid" || fail "quivo-unit-sim.exe ended with status $? after Ctrl+C"
sim_pid=""

step "done"
echo "PASS: the Wine segment (quivo.exe against Linux units, quivo-unit-sim.exe against the Linux quivo)"
