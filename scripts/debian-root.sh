#!/usr/bin/env bash
# A fresh, minimal Debian 12 root (debootstrap --variant=minbase), for checks
# that must start from a bare machine: scripts/check-package.sh installs the
# package there, scripts/time-first-run.sh times scripts/run.sh there.
# Source it; run as root.
#
#   debian_root_make          makes the root; its path is in $DEBIAN_ROOT
#   debian_root_run CMD ...   runs CMD in the root with a clean environment
#   debian_root_remove        unmounts and removes it (for an EXIT trap)

DEBIAN_ROOT_SUITE=bookworm
DEBIAN_ROOT=""

debian_root_make() {
  if ! command -v debootstrap >/dev/null; then
    echo "debian-root: debootstrap is missing (scripts/setup.sh installs it)" >&2
    return 1
  fi
  DEBIAN_ROOT=$(mktemp -d /var/tmp/quivo-debian-root.XXXXXX)
  echo "== debootstrap --variant=minbase $DEBIAN_ROOT_SUITE $DEBIAN_ROOT"
  if ! debootstrap --variant=minbase "$DEBIAN_ROOT_SUITE" "$DEBIAN_ROOT" >"$DEBIAN_ROOT.log" 2>&1; then
    tail -20 "$DEBIAN_ROOT.log" >&2
    rm -f "$DEBIAN_ROOT.log"
    return 1
  fi
  rm -f "$DEBIAN_ROOT.log"
  mount -t proc proc "$DEBIAN_ROOT/proc"
}

debian_root_run() {
  chroot "$DEBIAN_ROOT" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"
}

debian_root_remove() {
  [ -n "$DEBIAN_ROOT" ] || return 0
  # Nothing is removed while anything is still mounted below the root.
  umount "$DEBIAN_ROOT/proc" 2>/dev/null || true
  if grep -q " $DEBIAN_ROOT/" /proc/mounts; then
    echo "debian-root: $DEBIAN_ROOT still has mounts; left in place" >&2
    return 0
  fi
  rm -rf --one-file-system "$DEBIAN_ROOT"
  DEBIAN_ROOT=""
}
