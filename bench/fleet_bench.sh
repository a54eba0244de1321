#!/usr/bin/env bash
# Wall time of writing one image into sixteen simulated units with quivo write
# --parallel 1 and --parallel 8, and their ratio. Loopback only: the units run
# in quivo-unit-sim at 127.0.77.11 to .26, the PC is 127.0.77.2, the discovery
# port is one the system picks. A benchmark, not a test: it prints numbers.
#
#   bench/fleet_bench.sh [BUILD_DIR] [IMAGE_KIB] [ROUNDS] [ANSWER_MS]    (default: build 2048 3 0)
#
# On loopback an upload only costs CPU, so two cores cap what parallel writes
# gain. A real unit takes time for each block (it writes its flash): ANSWER_MS
# makes every simulated answer that late, which is where parallel writes pay.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${1:-build}
IMAGE_KIB=${2:-2048}
ROUNDS=${3:-3}
ANSWER_MS=${4:-0}
UNITS=16
NET=127.0.77
LOCAL=$NET.2

QUIVO=$BUILD_DIR/cli/quivo
SIM=$BUILD_DIR/sim/quivo-unit-sim
if [ ! -x "$QUIVO" ] || [ ! -x "$SIM" ]; then
  cmake --build "$BUILD_DIR" --target quivo quivo-unit-sim
fi

WORK=$(mktemp -d /tmp/quivo-fleet-bench.XXXXXX)
# The benchmark's writes leave their records here, not in the user's history.
export XDG_STATE_HOME="$WORK/state"
SIM_PID=""
cleanup() {
  if [ -n "$SIM_PID" ]; then
    kill "$SIM_PID" 2>/dev/null || true
    wait "$SIM_PID" 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

for ((k = 0; k < UNITS; k++)); do
  printf 'addr=%s.%d type=S ver=210 model=1 mode=1 mac=02-00-00-77-00-%02X updatedelay=%d\n' \
    "$NET" $((11 + k)) $((11 + k)) "$ANSWER_MS"
done >"$WORK/units.txt"
UNIT_ARGS=()
for ((k = 0; k < UNITS; k++)); do
  UNIT_ARGS+=(--unit "$NET.$((11 + k))")
done
head -c $((IMAGE_KIB * 1024)) /dev/urandom >"$WORK/QZ_bench.bin"

"$SIM" --file "$WORK/units.txt" --discovery-port 0 >"$WORK/sim.log" 2>&1 &
SIM_PID=$!
for _ in $(seq 50); do
  grep -q 'discovery on' "$WORK/sim.log" && break
  sleep 0.1
done
PORT=$(sed -n 's/.*discovery on [0-9.]*:\([0-9]*\),.*/\1/p' "$WORK/sim.log")
if [ -z "$PORT" ]; then
  echo "fleet_bench: the simulator did not start:" >&2
  cat "$WORK/sim.log" >&2
  exit 1
fi

# One run: prints its wall time in seconds; every unit must have taken the image.
run() {
  local parallel=$1
  local before after t0 t1
  before=$(grep -c 'image of' "$WORK/sim.log" || true)
  t0=$(date +%s.%N)
  if ! "$QUIVO" write --local "$LOCAL" "${UNIT_ARGS[@]}" --file "$WORK/QZ_bench.bin" --yes \
      --parallel "$parallel" --discovery-port "$PORT" >"$WORK/out.txt" 2>"$WORK/err.txt"; then
    echo "fleet_bench: quivo write --parallel $parallel failed:" >&2
    cat "$WORK/out.txt" "$WORK/err.txt" >&2
    exit 1
  fi
  t1=$(date +%s.%N)
  sleep 0.2   # the units note an image just after the PC has let go
  after=$(grep -c 'image of' "$WORK/sim.log" || true)
  if [ $((after - before)) -ne $UNITS ]; then
    echo "fleet_bench: $((after - before)) of $UNITS images arrived" >&2
    exit 1
  fi
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f\n", b - a }'
}

median() { sort -g | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

declare -A WALL
for parallel in 1 8; do
  times=()
  for ((r = 0; r < ROUNDS; r++)); do
    times+=("$(run "$parallel")")
  done
  WALL[$parallel]=$(printf '%s\n' "${times[@]}" | median)
done

echo "quivo write, $UNITS simulated units on loopback, one image of $IMAGE_KIB KiB each,"
echo "each unit answering every block after $ANSWER_MS ms,"
echo "median wall time of $ROUNDS runs (each run includes its one search of the segment)"
echo
printf '%-10s %12s %16s\n' parallel "wall (s)" "per unit (s)"
for parallel in 1 8; do
  awk -v p="$parallel" -v w="${WALL[$parallel]}" -v n="$UNITS" 'BEGIN { printf "%-10s %12.2f %16.3f\n", p, w, w / n }'
done
echo
awk -v a="${WALL[1]}" -v b="${WALL[8]}" 'BEGIN { printf "ratio (parallel 1 / parallel 8): %.2f\n", a / b }'
echo "machine: $(nproc) cores"
