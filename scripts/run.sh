#!/usr/bin/env bash
# Builds the three programs and starts the demo on simulated units (loopback
# only): the window when a display is there, quivo demo in the terminal otherwise.
# Only what building and running needs is installed and only the programs are
# built, so that a first run is quick; scripts/test.sh adds the tests.
set -euo pipefail
cd "$(dirname "$0")/.."

PROGRAMS=(quivo-updater quivo quivo-unit-sim)

step() { printf '== %s\n' "$*"; }

step "the packages that building and running need"
./scripts/setup.sh run
step "configuring build/ (without the tests)"
# The default preset turns the tests on again; nothing built here is rebuilt then.
cmake --preset default -DQUIVO_BUILD_TESTS=OFF >/dev/null
step "building ${PROGRAMS[*]}"
cmake --build --preset default --target "${PROGRAMS[@]}"
if [ -n "${DISPLAY:-}" ]; then
  step "the demo window"
  exec ./build/app/quivo-updater --demo
else
  step "the demo in the terminal (no display)"
  exec ./build/cli/quivo demo
fi
