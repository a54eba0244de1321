#!/usr/bin/env bash
# Builds the Windows packages into build-windows/: the installer
# quivo-updater-<version>-win64.exe (NSIS, 64-bit) and the portable
# quivo-updater-<version>-win64.zip. Needs the packages of scripts/setup.sh
# (MinGW-w64, nsis).
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset windows >/dev/null
cmake --build --preset windows
cd build-windows
cpack --config CPackConfig.cmake -G "NSIS;ZIP"
ls -l quivo-updater-*-win64.exe quivo-updater-*-win64.zip
