#!/usr/bin/env bash
# Installs the Debian 12 packages that the build, the tests, the demo and the
# benchmarks need, when any of them is missing. Run as root (or with sudo).
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  qt6-base-dev qt6-translations-l10n libgl-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev nlohmann-json3-dev
  clang libclang-rt-14-dev
  fonts-ipafont-gothic xvfb xauth x11-apps imagemagick
  iproute2 procps time hyperfine valgrind python3
  desktop-file-utils dpkg-dev file man-db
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
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
