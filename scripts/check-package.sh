#!/usr/bin/env bash
# Proves that the Debian package installs on a clean machine: builds it
# (cpack -G DEB), makes a fresh Debian 12 root with debootstrap, installs the
# package there with apt (so that its dependencies resolve from Debian), and runs
# the programs' --version in that root. Run as root; it downloads a minimal
# Debian (a few minutes), so it is not part of the test suite.
#
#   scripts/check-package.sh [BUILD_DIR]      (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${1:-build}
SUITE=bookworm
VERSION=$(sed -n 's/^project(quivo-updater VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

if [ "$(id -u)" -ne 0 ]; then
  echo "check-package: run as root (debootstrap and chroot need it)" >&2
  exit 1
fi
if ! command -v debootstrap >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends debootstrap
fi

echo "== building the package in $BUILD_DIR"
./scripts/setup.sh
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR"
rm -f "$BUILD_DIR"/quivo-updater_*.deb
(cd "$BUILD_DIR" && cpack -G DEB >/dev/null)
DEB=$(ls "$BUILD_DIR"/quivo-updater_*.deb)
echo "package: $DEB"
dpkg-deb --field "$DEB" Package Version Depends

ROOT=$(mktemp -d /var/tmp/quivo-check-root.XXXXXX)
cleanup() {
  # Nothing is removed while anything is still mounted below the root.
  umount "$ROOT/proc" 2>/dev/null || true
  if grep -q " $ROOT/" /proc/mounts; then
    echo "check-package: $ROOT still has mounts; left in place" >&2
    return
  fi
  rm -rf --one-file-system "$ROOT"
}
trap cleanup EXIT

echo "== debootstrap --variant=minbase $SUITE $ROOT"
debootstrap --variant=minbase "$SUITE" "$ROOT" >"$ROOT.log" 2>&1 || { tail -20 "$ROOT.log"; exit 1; }
rm -f "$ROOT.log"
mount -t proc proc "$ROOT/proc"
cp "$DEB" "$ROOT/tmp/"
in_root() { chroot "$ROOT" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"; }

echo "== the clean root has none of the programs"
in_root sh -c 'command -v quivo quivo-unit-sim quivo-updater' && { echo "unexpected: already there"; exit 1; }

echo "== apt-get install ./$(basename "$DEB")"
in_root apt-get -o APT::Sandbox::User=root update -q >/dev/null
in_root env DEBIAN_FRONTEND=noninteractive apt-get -o APT::Sandbox::User=root install -y -q --no-install-recommends \
  "/tmp/$(basename "$DEB")" >"$ROOT/tmp/apt.log" 2>&1 || { tail -30 "$ROOT/tmp/apt.log"; exit 1; }
grep -E '^(Setting up|Unpacking) quivo-updater' "$ROOT/tmp/apt.log"
echo "packages installed with it: $(grep -c '^Setting up' "$ROOT/tmp/apt.log")"

echo "== the installed files"
in_root dpkg -L quivo-updater | grep -E '^/usr/(bin|share/(applications|icons/hicolor/[^/]+/apps|man/man1))/[^/]+$' | sort

echo "== running them from the package"
status=0
for program in quivo quivo-unit-sim quivo-updater; do
  out=$(in_root "$program" --version) || { echo "$program --version failed"; status=1; continue; }
  echo "\$ $program --version"
  echo "$out"
  if [ "$out" != "$program $VERSION" ]; then
    echo "check-package: expected \"$program $VERSION\"" >&2
    status=1
  fi
done
in_root quivo write --help >/dev/null || { echo "quivo write --help failed"; status=1; }
echo "\$ quivo write --help | grep -- --listen-port"
in_root quivo write --help | grep -- --listen-port

if [ $status -eq 0 ]; then
  echo "== the package installs on a clean $SUITE root and its programs run"
fi
exit $status
