#!/bin/sh
# The build's emulator: wine-run.sh PREFIX PROGRAM.exe [ARGUMENT...]
# Runs a Windows program under Wine without Wine's own chatter, in the given
# prefix; makes the prefix and starts a server first when the test script has
# not (scripts/wine-session.sh). The program's exit status passes through.
prefix=$1
shift
here=$(cd "$(dirname "$0")" && pwd)
"$here/../scripts/wine-session.sh" ensure "$prefix" || exit 125
export WINEPREFIX="$prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
exec wine "$@"
