#!/usr/bin/env bash
# The Windows installer under Wine, in a fresh prefix of its own
# (build-windows/wine-install, made anew each run):
#   a silent install (/S) puts the programs into Program Files, a Start-menu
#   shortcut for the window and an uninstaller registered with Windows; the
#   installed programs answer --version; the silent uninstall removes them all.
# The portable ZIP holds the same programs. Run scripts/package-windows.sh first.
# (Wine's netsh accepts the firewall commands without keeping a rule, so the rule
# itself can only be checked in the installer's script here.)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$PWD/build-windows
version=$(sed -n 's/^project(quivo-updater VERSION \([0-9]*\.[0-9]*\.[0-9]*\)\.\([0-9]*\).*/\1/p' CMakeLists.txt)
full_version=$(sed -n 's/^project(quivo-updater VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
installer=$build/quivo-updater-$version-win64.exe
zip=$build/quivo-updater-$version-win64.zip
[ -f "$installer" ] && [ -f "$zip" ] || { echo "no packages: run scripts/package-windows.sh" >&2; exit 1; }

failures=0
check() {   # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then
    echo "ok: $what"
  else
    echo "FAILED: $what" >&2
    failures=$((failures + 1))
  fi
}

# The programs the build made are the ones packaged.
programs=(quivo-updater)
[ -f "$build/cli/quivo.exe" ] && programs+=(quivo)
[ -f "$build/sim/quivo-unit-sim.exe" ] && programs+=(quivo-unit-sim)

zip_list=$(unzip -Z1 "$zip")
for p in "${programs[@]}"; do
  check "the ZIP holds $p.exe" grep -qx "quivo-updater-$version-win64/$p.exe" <<<"$zip_list"
done
check "the installer's script adds and removes the firewall rule of quivo-updater.exe" \
  grep -q 'advfirewall firewall add rule name="QUIVO Updater (quivo-updater.exe)"' "$build/packaging/firewall-install.nsh"
check "the uninstaller removes it" \
  grep -q 'advfirewall firewall delete rule name="QUIVO Updater (quivo-updater.exe)"' "$build/packaging/firewall-uninstall.nsh"
if [[ " ${programs[*]} " == *" quivo "* ]]; then
  check "and the same for quivo.exe" grep -q 'firewall add rule name="QUIVO Updater (quivo.exe)"' \
    "$build/packaging/firewall-install.nsh"
fi

prefix=$build/wine-install
# shellcheck source=scripts/wine-session.sh
source scripts/wine-session.sh
WINEPREFIX=$prefix wineserver -k >/dev/null 2>&1 || true
rm -rf "$prefix" "$prefix.lock"
wine_prepare "$prefix"
trap 'WINEPREFIX=$prefix wineserver -k >/dev/null 2>&1 || true' EXIT
# No persistent server here: "wineserver -w" waits for the uninstaller, which
# runs on as a copy of itself after the started one has returned.

dir="$prefix/drive_c/Program Files/QUIVO Updater"
win_dir='C:\Program Files\QUIVO Updater'
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\QUIVO Updater'

timeout 120 wine "$installer" /S </dev/null >/dev/null 2>&1
timeout 120 wineserver -w
for p in "${programs[@]}"; do
  check "installed: $p.exe" test -f "$dir/$p.exe"
done
check "installed: the uninstaller" test -f "$dir/Uninstall.exe"
shortcut=$(find "$prefix/drive_c" -name 'QUIVO Updater.lnk' -path '*Start Menu*' | head -1)
check "a Start-menu shortcut for the window" test -n "$shortcut"
check "the uninstaller is registered with Windows" \
  bash -c "timeout 30 wine reg query '$uninstall_key' /v UninstallString </dev/null 2>/dev/null | grep -q Uninstall.exe"
out=$(timeout 60 wine "$win_dir\\quivo-updater.exe" --version </dev/null 2>/dev/null | tr -d '\r')
check "the installed quivo-updater.exe --version runs" test "$out" = "quivo-updater $full_version"
if [[ " ${programs[*]} " == *" quivo "* ]]; then
  out=$(timeout 60 wine "$win_dir\\quivo.exe" --version </dev/null 2>/dev/null | tr -d '\r')
  check "the installed quivo.exe --version runs" grep -q "^quivo " <<<"$out"
fi

timeout 120 wine "$win_dir\\Uninstall.exe" /S </dev/null >/dev/null 2>&1
timeout 120 wineserver -w
for p in "${programs[@]}" Uninstall; do
  check "uninstalled: $p.exe" test ! -e "$dir/$p.exe"
done
check "the Start-menu shortcut is gone" test ! -e "$shortcut"
check "the uninstaller's registration is gone" \
  bash -c "! timeout 30 wine reg query '$uninstall_key' </dev/null >/dev/null 2>&1"

if [ "$failures" -ne 0 ]; then
  echo "installer: $failures check(s) failed" >&2
  exit 1
fi
echo "installer: all checks passed"
