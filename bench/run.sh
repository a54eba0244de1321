#!/usr/bin/env bash
# Builds the benchmarks on the default build (build/, or BUILD_DIR), runs them on
# loopback against simulated units and writes bench/RESULTS.md: every operation
# beside the limit that the units' exchanges or the machine set. Nothing leaves
# the machine. Takes about five minutes; run it on a quiet machine.
#
#   bench/run.sh                      build/ and bench/RESULTS.md
#   BUILD_DIR=build-x RESULTS=/tmp/r.md bench/run.sh
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${BUILD_DIR:-build}
RESULTS=${RESULTS:-bench/RESULTS.md}
STARTUP_RUNS=${STARTUP_RUNS:-20}
OUT="$BUILD_DIR/bench-results"
START=$SECONDS

for tool in hyperfine /usr/bin/time python3 md5sum; do
  if ! command -v "$tool" >/dev/null; then
    echo "bench/run.sh: $tool is missing; scripts/setup.sh installs it" >&2
    exit 1
  fi
done

if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
  if [ "$BUILD_DIR" = build ]; then
    cmake --preset default >/dev/null
  else
    cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
fi
cmake -S . -B "$BUILD_DIR" -DQUIVO_BUILD_BENCH=ON >/dev/null
GUI=$(sed -n 's/^QUIVO_BUILD_GUI:BOOL=//p' "$BUILD_DIR/CMakeCache.txt")
TARGETS=(quivo quivo-unit-sim quivo-core-bench quivo-proc-bench quivo-digest-bench)
if [ "$GUI" = ON ]; then
  TARGETS+=(quivo-window-bench quivo-window-write-bench quivo-qt-floor)
fi
cmake --build "$BUILD_DIR" --target "${TARGETS[@]}"

BENCH="$BUILD_DIR/bench"
PROC="$BENCH/quivo-proc-bench"
rm -rf "$OUT"
mkdir -p "$OUT"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/quivo-bench-run-XXXXXX")
trap 'rm -rf "$WORK"' EXIT
# Qt wants a private runtime folder; the offscreen platform needs no display.
export XDG_RUNTIME_DIR="$WORK/xdg"
mkdir -m 700 "$XDG_RUNTIME_DIR"
# The benchmarks' writes leave their records here, not in the user's history.
export XDG_STATE_HOME="$WORK/state"

# Per cent of the CPUs that other work kept busy over one second (nothing of ours runs then).
cpu_busy() {
  local a b
  a=($(head -1 /proc/stat))
  sleep 1
  b=($(head -1 /proc/stat))
  local idle=$(((b[4] + b[5]) - (a[4] + a[5]))) total=0 i
  for i in 1 2 3 4 5 6 7 8; do total=$((total + b[i] - a[i])); done
  echo $((total > 0 ? 100 - 100 * idle / total : 0))
}

{
  echo "busy_start=$(cpu_busy)"
  echo "date=$(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)"
  echo "cores=$(nproc)"
  echo "memory=$(awk '/^MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo)"
  echo "kernel=$(uname -sr)"
  CXX=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$BUILD_DIR/CMakeCache.txt")
  echo "compiler=$("${CXX:-c++}" --version | head -1)"
  echo "build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$BUILD_DIR/CMakeCache.txt")"
  echo "qt=$(dpkg-query -W -f='${Version}' qt6-base-dev 2>/dev/null || echo '?')"
  echo "openssl=$(openssl version 2>/dev/null || echo '?')"
  echo "mingw=$(x86_64-w64-mingw32-g++-posix --version 2>/dev/null | head -1 || echo '?')"
  echo "wine=$(wine --version 2>/dev/null || echo '?')"
  if [ "$BUILD_DIR" = build ]; then echo "command=bench/run.sh"; else echo "command=BUILD_DIR=$BUILD_DIR bench/run.sh"; fi
} >"$OUT/machine.txt"

echo "== in-process timings (searches, uploads, key derivation, CPU while waiting)"
"$BENCH/quivo-core-bench" --benchmark_out="$OUT/core.json" --benchmark_out_format=json ||
  echo "bench/run.sh: quivo-core-bench failed" >&2

echo "== file digest against md5sum"
for mib in 4 64; do
  head -c $((mib * 1024 * 1024)) /dev/urandom >"$WORK/image-$mib.bin"
  hyperfine --shell=none --style=basic --warmup 3 --min-runs 20 --export-json "$OUT/md5_${mib}MiB.json" \
    -n Md5File "$PROC md5 $WORK/image-$mib.bin" -n md5sum "md5sum $WORK/image-$mib.bin"
done

# A step that fails leaves "failed" in its rows instead of ending the run.
step() {
  local file=$1
  shift
  if ! "$@" >"$OUT/$file"; then
    echo "bench/run.sh: $* failed" >&2
  fi
  cat "$OUT/$file"
}

echo "== key derivation and file digest inside one process, Linux build"
step digest_linux.json "$BENCH/quivo-digest-bench" "$WORK/image-4.bin" 10

# The same program from the Windows build, under Wine (skipped without the
# cross-compiler or Wine). The prefix lives in that build folder.
WIN_BUILD=${WIN_BUILD_DIR:-build-windows}
if command -v wine >/dev/null && command -v x86_64-w64-mingw32-g++-posix >/dev/null; then
  echo "== the same in the Windows build, under Wine"
  if [ ! -f "$WIN_BUILD/CMakeCache.txt" ]; then
    cmake --preset windows >/dev/null
  fi
  cmake --build "$WIN_BUILD" --target quivo-digest-bench
  WIN_IMAGE="Z:$(echo "$WORK/image-4.bin" | tr / '\\')"
  step digest_windows.json cmake/wine-run.sh "$PWD/$WIN_BUILD/wine" "$WIN_BUILD/bench/quivo-digest-bench.exe" \
    "$WIN_IMAGE" 10
else
  echo "bench/run.sh: no MinGW-w64 or Wine; the Windows rows stay empty (scripts/setup.sh installs them)" >&2
fi

echo "== peak memory of quivo"
step memory.json "$PROC" memory --quivo "$BUILD_DIR/cli/quivo"

echo "== peak memory of quivo history, 200 MB against 2 MB"
step history.json "$PROC" history --quivo "$BUILD_DIR/cli/quivo"

# A whole site from one PC needs network namespaces of its own, so root.
if [ "$(id -u)" = 0 ]; then
  echo "== a whole site from one PC: four adapters, 256 units, a catalog"
  step site.json bench/site_bench.sh "$BUILD_DIR"
else
  echo "bench/run.sh: not root; the site rows stay empty (they make network namespaces)" >&2
fi

if [ "$GUI" = ON ]; then
  echo "== peak memory of the window"
  step window.json "$PROC" window --window "$BENCH/quivo-window-bench" --floor "$BENCH/quivo-qt-floor"
  echo "== a write in the window"
  step window_write.json env QT_QPA_PLATFORM=offscreen "$BENCH/quivo-window-write-bench"
  echo "== start-up of the window"
  step startup_floor.json "$PROC" startup --runs "$STARTUP_RUNS" -- "$BENCH/quivo-qt-floor"
  step startup_window.json "$PROC" startup --runs "$STARTUP_RUNS" -- "$BENCH/quivo-window-bench"
  step startup_demo.json "$PROC" startup --runs "$STARTUP_RUNS" -- "$BENCH/quivo-window-bench" --demo
fi

ELAPSED=$((SECONDS - START))
{
  echo "duration=$((ELAPSED / 60)) min $((ELAPSED % 60)) s"
  echo "busy_end=$(cpu_busy)"
} >>"$OUT/machine.txt"
python3 bench/make_table.py "$OUT" >"$RESULTS"
echo "== wrote $RESULTS ($((ELAPSED / 60)) min $((ELAPSED % 60)) s)"
