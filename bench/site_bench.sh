#!/usr/bin/env bash
# A whole site written from one PC, and the same site again with nothing to
# do, each against its floor measured in the same run. Prints one JSON object
# (for bench/make_table.py); the steps go to standard error.
#
# The PC is a network namespace of its own with four veth adapters on
# 198.18.0.0/15 (so that --all-adapters never sees the machine's real
# adapter), each facing a namespace of 64 simulated QZ units that take 2 ms for
# every answer (updatedelay=2) and report the catalog's version after an image.
#
#   write: quivo write --all-adapters --all --catalog site.json --parallel 32 --yes
#          (a 64 KiB image for each of the 256 units) against its floor: the
#          slowest single segment's search + ceil(256 / 32) x one unit's upload
#          (the upload's own seconds, one unit alone, the least of three)
#   again: the same write once every unit runs the catalog's version (nothing is
#          written) against one search of all segments (quivo search --all-adapters)
#
#   bench/site_bench.sh [BUILD_DIR]     (root; default build)
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${1:-build}
SEGMENTS=4
UNITS=64
PARALLEL=32
IMAGE_KIB=64
ANSWER_MS=2
UPLOAD_RUNS=3
FIRST_NET=40                 # segment k is 198.18.(40 + k).0/24: the PC at .2, the units from .11

QUIVO=$BUILD_DIR/cli/quivo
SIM=$BUILD_DIR/sim/quivo-unit-sim
say() { echo "site_bench: $*" >&2; }
fail() { say "$*"; exit 1; }

[ "$(id -u)" = 0 ] || fail "needs root (it makes network namespaces)"
[ -x "$QUIVO" ] && [ -x "$SIM" ] || fail "$QUIVO and $SIM are needed: build quivo and quivo-unit-sim"
command -v python3 >/dev/null || fail "python3 is needed"

tag=$$
PC="quivo-sb-pc$tag"
UNIT_NS=()
for ((k = 0; k < SEGMENTS; k++)); do UNIT_NS+=("quivo-sb-u$k-$tag"); done
WORK=$(mktemp -d "${TMPDIR:-/tmp}/quivo-site-bench.XXXXXX")
SIM_PIDS=()
cleanup() {
  set +e
  for pid in "${SIM_PIDS[@]}"; do
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  ip netns del "$PC" 2>/dev/null
  for ns in "${UNIT_NS[@]}"; do ip netns del "$ns" 2>/dev/null; done
  rm -rf "$WORK"
}
trap cleanup EXIT

net() { echo "198.18.$((FIRST_NET + $1))"; }

# The namespaces, the veth pairs and the units' addresses.
ip netns add "$PC" || fail "cannot make network namespaces"
ip -n "$PC" link set lo up
for ((k = 0; k < SEGMENTS; k++)); do
  ns=${UNIT_NS[$k]}
  ip netns add "$ns"
  ip -n "$ns" link set lo up
  ip link add "qsbp$k$tag" netns "$PC" type veth peer name "qsbu$k$tag" netns "$ns"
  ip -n "$PC" addr add "$(net "$k").2/24" dev "qsbp$k$tag"
  for ((u = 0; u < UNITS; u++)); do
    echo "addr add $(net "$k").$((11 + u))/24 dev qsbu$k$tag"
  done >"$WORK/addrs-$k"
  ip -n "$ns" -batch "$WORK/addrs-$k"
  ip -n "$PC" link set "qsbp$k$tag" up
  ip -n "$ns" link set "qsbu$k$tag" up
done
for ((i = 0; i < 100; i++)); do
  up=1
  for ((k = 0; k < SEGMENTS; k++)); do
    [ "$(ip netns exec "$PC" cat "/sys/class/net/qsbp$k$tag/operstate")" = up ] || up=0
  done
  [ "$up" = 1 ] && break
  sleep 0.05
done
[ "$up" = 1 ] || fail "the veth pairs did not come up"

# The units, one simulator per segment with the units' own ports.
for ((k = 0; k < SEGMENTS; k++)); do
  for ((u = 0; u < UNITS; u++)); do
    printf 'addr=%s.%d type=S ver=210 model=1 mode=1 mac=02-00-00-%02X-00-%02X updatedelay=%d verafter=220\n' \
      "$(net "$k")" $((11 + u)) $((FIRST_NET + k)) $((11 + u)) "$ANSWER_MS"
  done >"$WORK/units-$k.txt"
  ip netns exec "${UNIT_NS[$k]}" "$SIM" --segment "$(net "$k").0/24" --file "$WORK/units-$k.txt" \
    >"$WORK/sim-$k.log" 2>&1 &
  SIM_PIDS+=($!)
done
for ((k = 0; k < SEGMENTS; k++)); do
  for ((i = 0; i < 100; i++)); do
    grep -q "discovery on 0.0.0.0:30718, $UNITS units" "$WORK/sim-$k.log" && break
    sleep 0.1
  done
  grep -q "discovery on" "$WORK/sim-$k.log" || fail "segment $k: the simulator did not start: $(cat "$WORK/sim-$k.log")"
done

# The catalog: one 64 KiB image for the QZ units.
mkdir -p "$WORK/catalog"
head -c $((IMAGE_KIB * 1024)) /dev/urandom >"$WORK/catalog/QZ_2.20.bin"
"$QUIVO" catalog "$WORK/catalog" >"$WORK/catalog/site.json"

# quivo in the PC's namespace, with a history and a settings folder of this run's own.
export XDG_STATE_HOME="$WORK/state" XDG_CONFIG_HOME="$WORK/config"
unset QUIVO_LISTEN_PORT QUIVO_AUTH_PASSWORD
pc() { ip netns exec "$PC" "$QUIVO" "$@"; }
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }'; }
images() { cat "$WORK"/sim-*.log | grep -c 'image of' || true; }

say "the search of each segment alone, and of all at once"
slowest=0
for ((k = 0; k < SEGMENTS; k++)); do
  t0=$(now)
  pc search --local "$(net "$k").2" >/dev/null
  s=$(since "$t0")
  slowest=$(awk -v a="$slowest" -v b="$s" 'BEGIN { print (b > a) ? b : a }')
done
t0=$(now)
pc search --all-adapters >"$WORK/search.txt"
search_all=$(since "$t0")
found=$(grep -c ' / QZ-M01 / ' "$WORK/search.txt" || true)
[ "$found" = $((SEGMENTS * UNITS)) ] || fail "the search of all segments found $found units"

say "the site: $((SEGMENTS * UNITS)) units, --parallel $PARALLEL"
t0=$(now)
pc write --all-adapters --all --catalog "$WORK/catalog/site.json" --parallel "$PARALLEL" --yes --json \
  >"$WORK/write.json" 2>"$WORK/write.err" || fail "the write ended with $?: $(tail -5 "$WORK/write.err")"
write_s=$(since "$t0")
sleep 0.3   # the units note an image just after the PC has let go
written=$(images)
[ "$written" = $((SEGMENTS * UNITS)) ] || fail "$written of $((SEGMENTS * UNITS)) images arrived"

say "the same site again: every unit up to date"
t0=$(now)
pc write --all-adapters --all --catalog "$WORK/catalog/site.json" --parallel "$PARALLEL" --yes --json \
  >"$WORK/again.json" 2>"$WORK/again.err" || fail "the second run ended with $?: $(tail -5 "$WORK/again.err")"
again_s=$(since "$t0")
[ "$(images)" = "$written" ] || fail "the second run wrote images"

say "one unit's upload alone"
uploads=()
for ((r = 0; r < UPLOAD_RUNS; r++)); do
  pc write --local "$(net 0).2" --unit "$(net 0).11" --file "$WORK/catalog/QZ_2.20.bin" --yes --json \
    >"$WORK/one.json" 2>/dev/null || fail "the write of one unit failed"
  uploads+=("$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["units"][0]["seconds"])' "$WORK/one.json")")
done

python3 - "$WORK/write.json" "$WORK/again.json" "$slowest" "$search_all" "$write_s" "$again_s" \
  $((SEGMENTS * UNITS)) "$PARALLEL" "$IMAGE_KIB" "$ANSWER_MS" "${uploads[@]}" <<'EOF'
import json, math, sys
write, again = (json.load(open(p)) for p in sys.argv[1:3])
slowest, search_all, write_s, again_s = (float(v) for v in sys.argv[3:7])
units, parallel, image_kib, answer_ms = (int(v) for v in sys.argv[7:11])
upload_s = min(float(v) for v in sys.argv[11:])
statuses = lambda doc: sorted({u["status"] for u in doc["units"]})
rounds = math.ceil(units / parallel)
print(json.dumps({
    "units": units, "parallel": parallel, "image_kib": image_kib, "answer_ms": answer_ms,
    "write_s": write_s, "write_exit": write["exit_status"], "write_statuses": statuses(write),
    "search_slowest_s": slowest, "upload_s": upload_s, "rounds": rounds,
    "floor_s": slowest + rounds * upload_s,
    "again_s": again_s, "again_exit": again["exit_status"], "again_statuses": statuses(again),
    "search_all_s": search_all,
}, indent=2))
EOF
