#!/usr/bin/env bash
# Remakes docs/windows-window.png: quivo-updater.exe under Wine on a virtual X
# server, after a search that lists units of the Linux quivo-unit-sim.
#
#   docs/make-windows-screenshot.sh [LINUX_BUILD] [WINDOWS_BUILD]   (as root)
#
# Wine cannot hold several units on loopback addresses, so the units live on a
# real segment: two network namespaces made here and joined by a veth pair, the
# PC's end (198.18.11.2) with Xvfb, the Wine server and the window in one, the
# units (198.18.11.11-14) in the other. Nothing leaves the namespaces.
set -euo pipefail
cd "$(dirname "$0")/.."
linux=$(cd "${1:-build-asan}" && pwd)
windows=$(cd "${2:-build-windows}" && pwd)
out=$(pwd)/docs/windows-window.png

if [ -z "${QUIVO_SHOT_INSIDE:-}" ]; then
  [ "$(id -u)" = 0 ] || { echo "making the namespaces needs root" >&2; exit 1; }
  for f in "$linux/sim/quivo-unit-sim" "$windows/app/quivo-updater.exe"; do
    [ -f "$f" ] || { echo "$f is missing: build both first" >&2; exit 1; }
  done
  export QUIVO_SHOT_INSIDE=1
  exec timeout --kill-after=10 300 unshare -n -- "$0" "$linux" "$windows"
fi

# shellcheck source=scripts/wine-session.sh
source scripts/wine-session.sh
PC=198.18.11.2
SEG=198.18.11.0/24
work=$(mktemp -d "${TMPDIR:-/tmp}/quivo-win-shot.XXXXXX")
prefix="$windows/wine-screenshot"
holder="" sim_pid="" app_pid=""
cleanup() {
  set +e
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  wine_session_stop
  [ -n "$holder" ] && kill "$holder" 2>/dev/null && wait "$holder" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

ip link set lo up
unshare -n -- sleep 100000 &
holder=$!
units_ns() { nsenter -t "$holder" -n -- "$@"; }
# Contiguous indexes: IP Helper under Wine reports the Linux ones.
ip link add veth0 index 2 type veth peer name veth1 index 3
ip link set veth1 netns "$holder"
ip addr add "$PC/24" dev veth0
ip link set veth0 up
units_ns ip link set lo up
for a in 198.18.11.11 198.18.11.12 198.18.11.13 198.18.11.14; do units_ns ip addr add "$a/24" dev veth1; done
units_ns ip link set veth1 up

nsenter -t "$holder" -n -- "$linux/sim/quivo-unit-sim" --segment "$SEG" --discovery-port 30718 \
  --unit "addr=198.18.11.11 type=W ver=104 mac=02-00-00-00-01-11" \
  --unit "addr=198.18.11.12 type=S ver=210 model=1 mode=1 mac=02-00-00-00-01-12" \
  --unit "addr=198.18.11.13 type=S ver=205 model=2 mode=0 mac=02-00-00-00-01-13" \
  --unit "addr=198.18.11.14 type=D ver=130 model=3 mode=2 mac=02-00-00-00-01-14" \
  >"$work/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 1 300); do grep -q "discovery on" "$work/sim.log" && break; sleep 0.1; done
grep -q "discovery on" "$work/sim.log" || { cat "$work/sim.log" >&2; exit 1; }

# A display first, then the Wine server, both inside this namespace.
unset DISPLAY
wine_session_start "$prefix"
LC_ALL=ja_JP.UTF-8 wine "$windows/app/quivo-updater.exe" >/dev/null 2>&1 </dev/null &
app_pid=$!
win=$(timeout 60 xdotool search --sync --onlyvisible --classname quivo-updater.exe | head -1)
# Enter on Search, which has the focus at start, runs the search.
xdotool windowfocus --sync "$win" 2>/dev/null || true
xdotool key --window "$win" Return
for _ in $(seq 1 150); do
  grep -q "discovery request" "$work/sim.log" && break
  sleep 0.1
done
# The command-port answers follow the discovery; the list is complete well within this.
sleep 8
eval "$(xdotool getwindowgeometry --shell "$win")"
import -window root "$work/root.png"
convert "$work/root.png" -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$out"
echo "wrote $out (${WIDTH}x${HEIGHT})"
