#!/usr/bin/env bash
# Installs the Debian 12 packages that are missing. Run as root (or with sudo).
#
#   scripts/setup.sh run    what building and running the three programs needs
#                           (scripts/run.sh: quivo-updater, quivo, quivo-unit-sim)
#   scripts/setup.sh        that and everything the tests, the benchmarks, the
#   scripts/setup.sh test   fuzz targets, the Windows build and the packages need
#                           (scripts/test.sh, bench/run.sh, scripts/check-package.sh)
set -euo pipefail

# Building and running: the compiler and CMake, Qt 6 with its Japanese texts,
# and the window's Japanese font.
RUN_PACKAGES=(
  g++ cmake ninja-build
  qt6-base-dev qt6-translations-l10n libgl-dev libssl-dev
  libcli11-dev nlohmann-json3-dev
  fonts-ipafont-gothic
)

# Testing, on top of the above.
TEST_PACKAGES=(
  build-essential pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  # The fuzz targets (clang, libFuzzer)
  clang libclang-rt-14-dev
  # The window's tests and pictures on a virtual display
  xvfb xauth x11-apps imagemagick
  # The namespace tests, timings and memory checks
  iproute2 procps time hyperfine valgrind python3
  # The packages: desktop entry, manual pages, the Debian package and its checks
  desktop-file-utils dpkg-dev file man-db lintian debootstrap
  # The Windows build and its tests under Wine (cmake --preset windows)
  g++-mingw-w64-x86-64-posix mingw-w64-tools googletest
  wine wine64 fonts-wine nsis xdotool unzip
  # ---- tests only (not needed to build) ----
  # The Ansible collection (ansible/): scripts/build-collection.sh, ansible-doc,
  # and its lab test (tests/ansible), whose site PCs run sshds of the test's own.
  # The lab never uses the system's sshd; where services start on installation,
  # the package starts one.
  ansible-core openssh-server
)

case "${1:-test}" in
  run) PACKAGES=("${RUN_PACKAGES[@]}") ;;
  test) PACKAGES=("${RUN_PACKAGES[@]}" "${TEST_PACKAGES[@]}") ;;
  *)
    echo "usage: scripts/setup.sh [run|test]   (default: test, which includes run)" >&2
    exit 64
    ;;
esac

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi
echo "Installing: ${missing[*]}"
$SUDO apt-get update -q
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
