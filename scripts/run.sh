#!/usr/bin/env bash
# Builds everything and runs the program's main job.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default
./build/cli/quivo adapters
