#!/usr/bin/env bash
# Builds everything and starts the demo on simulated units (loopback only):
# the window when a display is there, quivo demo in the terminal otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default
if [ -n "${DISPLAY:-}" ]; then
  exec ./build/app/quivo-updater --demo
else
  exec ./build/cli/quivo demo
fi
