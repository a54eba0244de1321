#!/usr/bin/env bash
# Builds the Ansible collection quivo.updater (ansible/) into a build folder:
#   scripts/build-collection.sh [OUTPUT_DIR]     # default: build/ansible
# makes OUTPUT_DIR/quivo-updater-VERSION.tar.gz, for ansible-galaxy collection install.
# The collection's version is the program's: a galaxy.yml that says otherwise
# is an error, so that a tarball never claims a quivo it was not made with.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build/ansible}

command -v ansible-galaxy >/dev/null || { echo "build-collection: ansible-galaxy is missing (scripts/setup.sh installs ansible-core)" >&2; exit 1; }

program=$(sed -nE 's/^project\(quivo-updater VERSION ([0-9]+\.[0-9]+\.[0-9]+)(\.[0-9]+)? .*/\1/p' "$root/CMakeLists.txt")
collection=$(sed -nE 's/^version: *([^ ]+) *$/\1/p' "$root/ansible/galaxy.yml")
if [ -z "$program" ] || [ "$program" != "$collection" ]; then
  echo "build-collection: ansible/galaxy.yml has version '$collection', the program is '$program'" >&2
  exit 1
fi

mkdir -p "$out"
# Ansible's own state (temporary files, caches) stays out of the user's home.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/quivo-collection-build.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
ANSIBLE_HOME="$scratch" ANSIBLE_LOCAL_TEMP="$scratch/tmp" \
  ansible-galaxy collection build "$root/ansible" --output-path "$out" --force >&2
tarball="$out/quivo-updater-$collection.tar.gz"
[ -f "$tarball" ] || { echo "build-collection: $tarball was not made" >&2; exit 1; }
echo "$tarball"
