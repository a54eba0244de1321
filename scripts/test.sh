#!/usr/bin/env bash
# Builds and runs every test:
#   1. the whole suite under the address and undefined-behaviour sanitizers (build-asan/),
#      then the Ansible collection's lab of network namespaces with that quivo (root only;
#      it runs beside the next step's build),
#   2. the whole Qt-free suite under the thread sanitizer (build-tsan/; Qt's own
#      libraries are not built for it, so the window's tests run in step 1 only),
#   3. every fuzz target for a short, bounded time (build-fuzz/, clang),
#   4. the Windows build (build-windows/, MinGW-w64) and its tests under Wine,
#      with the Wine prefix in the build folder and one Wine server for the run,
#      then quivo.exe and quivo-unit-sim.exe under Wine on a real segment between
#      two network namespaces against the Linux programs of step 1 (root only).
# The optimised build (build/) is what scripts/run.sh and bench/run.sh use; its
# tests run with: cmake --preset default && cmake --build --preset default && ctest --preset default
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh

# Most tests spend their time waiting out the units' protocol time-outs, not on
# the CPU, so more of them run at once than there are cores.
JOBS=${QUIVO_TEST_JOBS:-4}

step() { printf '\n==== %s (at %d s)\n' "$*" "$SECONDS"; }

step "address and undefined-behaviour sanitizers: build"
cmake --preset asan >/dev/null
cmake --build --preset asan
step "address and undefined-behaviour sanitizers: whole suite"
ctest --preset asan -j"$JOBS"
# The Ansible lab spends most of its time waiting on Ansible and SSH: it runs
# beside the thread sanitizer's build, and its output follows the build's.
step "the Ansible collection on a lab of network namespaces (sanitizers' quivo), beside the next build"
lab_log=$(mktemp "${TMPDIR:-/tmp}/quivo-lab.XXXXXX")
tests/ansible/lab_test.sh build-asan >"$lab_log" 2>&1 &
lab_pid=$!

step "thread sanitizer: build"
cmake --preset tsan >/dev/null
cmake --build --preset tsan
step "the Ansible lab's result"
lab_rc=0
wait "$lab_pid" || lab_rc=$?
cat "$lab_log"
rm -f "$lab_log"
if [ "$lab_rc" = 77 ]; then
  echo "(skipped: see the reason above)"
elif [ "$lab_rc" != 0 ]; then
  exit "$lab_rc"
fi

step "thread sanitizer: the Qt-free suite"
ctest --preset tsan -j"$JOBS"

step "fuzz targets, briefly"
QUIVO_FUZZ_CI_SECONDS=${QUIVO_FUZZ_CI_SECONDS:-5} fuzz/run.sh --ci

step "windows: build (MinGW-w64)"
cmake --preset windows >/dev/null
cmake --build --preset windows
step "windows: tests under Wine"
# shellcheck source=scripts/wine-session.sh
source scripts/wine-session.sh
trap wine_session_stop EXIT
wine_session_start "$PWD/build-windows/wine"
ctest --preset windows -j"$JOBS"
step "windows: a real segment under Wine (two network namespaces)"
segment_rc=0
tests/windows/wine_segment_test.sh build-asan build-windows || segment_rc=$?
if [ "$segment_rc" = 77 ]; then
  echo "(skipped: see the reason above)"
elif [ "$segment_rc" != 0 ]; then
  exit "$segment_rc"
fi
step "windows: the installer and the ZIP, installed and removed under Wine"
./scripts/package-windows.sh
./scripts/test-windows-installer.sh
