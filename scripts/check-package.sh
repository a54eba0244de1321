#!/usr/bin/env bash
# Proves that the Debian package is sound and installs on a clean machine:
# builds it (cpack -G DEB), has Debian's own checker (lintian) find no error
# and no warning in it, makes a fresh Debian 12 root with debootstrap, installs
# the package there with apt (so that its dependencies resolve from Debian), and
# runs the programs' --version in that root. Run as root; it downloads a minimal
# Debian (a few minutes), so it is not part of the test suite.
#
#   scripts/check-package.sh [BUILD_DIR]      (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/debian-root.sh
source scripts/debian-root.sh

BUILD_DIR=${1:-build}
VERSION=$(sed -n 's/^project(quivo-updater VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

if [ "$(id -u)" -ne 0 ]; then
  echo "check-package: run as root (debootstrap and chroot need it)" >&2
  exit 1
fi
./scripts/setup.sh

echo "== building the package in $BUILD_DIR"
# The package holds the programs only: no tests or benchmarks are built for it.
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUIVO_BUILD_TESTS=OFF -DQUIVO_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD_DIR"
rm -f "$BUILD_DIR"/quivo-updater_*.deb
(cd "$BUILD_DIR" && cpack -G DEB >/dev/null)
DEB=$(ls "$BUILD_DIR"/quivo-updater_*.deb)
echo "package: $DEB"
dpkg-deb --field "$DEB" Package Version Depends Recommends

WORK=$(mktemp -d /var/tmp/quivo-check-package.XXXXXX)
cleanup() {
  debian_root_remove
  rm -rf "$WORK"
}
trap cleanup EXIT

echo "== lintian (no error and no warning)"
# lintian wants no root: it reads a copy of the package as nobody.
chmod 755 "$WORK"
cp "$DEB" "$WORK/"
lintian_rc=0
setpriv --reuid=nobody --regid=nogroup --clear-groups env HOME="$WORK" \
  lintian --fail-on error,warning --tag-display-limit 0 "$WORK/$(basename "$DEB")" || lintian_rc=$?
if [ "$lintian_rc" -ne 0 ]; then
  echo "check-package: lintian found errors or warnings (above)" >&2
  exit 1
fi
echo "lintian: no error, no warning"

debian_root_make
cp "$DEB" "$DEBIAN_ROOT/tmp/"

echo "== the clean root has none of the programs"
debian_root_run sh -c 'command -v quivo quivo-unit-sim quivo-updater' && { echo "unexpected: already there"; exit 1; }

echo "== apt-get install ./$(basename "$DEB")"
debian_root_run apt-get -o APT::Sandbox::User=root update -q >/dev/null
debian_root_run env DEBIAN_FRONTEND=noninteractive apt-get -o APT::Sandbox::User=root install -y -q --no-install-recommends \
  "/tmp/$(basename "$DEB")" >"$DEBIAN_ROOT/tmp/apt.log" 2>&1 || { tail -30 "$DEBIAN_ROOT/tmp/apt.log"; exit 1; }
grep -E '^(Setting up|Unpacking) quivo-updater' "$DEBIAN_ROOT/tmp/apt.log"
echo "packages installed with it: $(grep -c '^Setting up' "$DEBIAN_ROOT/tmp/apt.log")"

echo "== the installed files"
debian_root_run dpkg -L quivo-updater | grep -E '^/usr/(bin|share/(applications|icons/hicolor/[^/]+/apps|man/man1|doc/quivo-updater))/[^/]+$' | sort

echo "== running them from the package"
status=0
for program in quivo quivo-unit-sim quivo-updater; do
  out=$(debian_root_run "$program" --version) || { echo "$program --version failed"; status=1; continue; }
  echo "\$ $program --version"
  echo "$out"
  if [ "$out" != "$program $VERSION" ]; then
    echo "check-package: expected \"$program $VERSION\"" >&2
    status=1
  fi
done
debian_root_run quivo write --help >/dev/null || { echo "quivo write --help failed"; status=1; }
echo "\$ quivo write --help | grep -- --listen-port"
debian_root_run quivo write --help | grep -- --listen-port

if [ $status -eq 0 ]; then
  echo "== the package passes lintian, installs on a clean $DEBIAN_ROOT_SUITE root and its programs run"
fi
exit $status
