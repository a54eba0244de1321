#!/usr/bin/env bash
# A Wine session for the Windows build's tests, kept inside the build folder
# (never in the user's home):
#
#   scripts/wine-session.sh prepare PREFIX   makes the prefix once (idempotent)
#   scripts/wine-session.sh ensure PREFIX    prepare, and start a Wine server for
#                                            the prefix when none runs
#   source scripts/wine-session.sh; wine_session_start PREFIX; ...; wine_session_stop
#                                            a display (Xvfb) and one Wine server
#                                            for a whole run, ended at its end
#
# Why each step: a fresh prefix takes ~15 s, so it is made once per build folder;
# a server kept running saves ~5 s per program started; the first Wine process
# of a server starts service processes that inherit its standard output, so it
# runs with /dev/null there (a pipe left open by them hangs its reader); a server
# started without a display can never open a window later, so Xvfb comes first.

QUIVO_WINE_ENV_OVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"

wine_env() {
  export WINEPREFIX="$1"
  export WINEDEBUG=-all
  export WINEDLLOVERRIDES="$QUIVO_WINE_ENV_OVERRIDES"
}

# A REG_MULTI_SZ of one string as a .reg file writes it: UTF-16LE bytes in hex,
# closed by two NULs.
wine_multi_sz() {
  printf '%s' "$1" | iconv -f UTF-8 -t UTF-16LE | od -An -v -tx1 | tr -s ' \n' ',' | sed 's/^,//; s/,$//'
  printf ',00,00,00,00'
}

# The prefix's settings: no window manager waits on window hides, the dialog's
# Japanese fonts map to the IPA fonts in every locale, and the window captions'
# font (Tahoma) borrows the Japanese glyphs it lacks from IPAPGothic.
wine_registry_file() {
  printf '%s\r\n' \
    'Windows Registry Editor Version 5.00' \
    '' \
    '[HKEY_CURRENT_USER\Software\Wine\X11 Driver]' \
    '"Managed"="N"' \
    '' \
    '[HKEY_CURRENT_USER\Software\Wine\Fonts\Replacements]' \
    '"ＭＳ Ｐゴシック"="IPAPGothic"' \
    '"MS PGothic"="IPAPGothic"' \
    '"ＭＳ ゴシック"="IPAGothic"' \
    '"MS Gothic"="IPAGothic"' \
    '' \
    '[HKEY_LOCAL_MACHINE\Software\Microsoft\Windows NT\CurrentVersion\FontLink\SystemLink]' \
    "\"Tahoma\"=hex(7):$(wine_multi_sz 'ipagp.ttf,IPAPGothic')" \
    '' | { printf '\xff\xfe'; iconv -f UTF-8 -t UTF-16LE; }
}

# Runs under an exclusive lock on the prefix's folder, so parallel tests that
# find no prefix make it once.
wine_prepare_locked() {
  local prefix=$1 ready="$1/.quivo-ready"
  [ -f "$ready" ] && return 0
  wineboot -i >/dev/null 2>&1 </dev/null 9>&- || {
    echo "wine-session: wineboot failed for $prefix" >&2
    return 1
  }
  local reg="$prefix/quivo-settings.reg"
  wine_registry_file >"$reg"
  wine regedit /S "$(winepath -w "$reg" 2>/dev/null 9>&-)" >/dev/null 2>&1 </dev/null 9>&- || {
    echo "wine-session: the registry settings could not be loaded" >&2
    return 1
  }
  # The caption buttons draw from this font; without it they show letters.
  local fonts="$prefix/drive_c/windows/Fonts"
  if [ -f /usr/share/wine/fonts/marlett.ttf ]; then
    mkdir -p "$fonts"
    cp /usr/share/wine/fonts/marlett.ttf "$fonts/"
  fi
  wineserver -w 9>&-
  touch "$ready"
}

wine_prepare() {
  local prefix=$1
  mkdir -p "$prefix"
  wine_env "$prefix"
  [ -f "$prefix/.quivo-ready" ] && return 0
  (
    flock 9
    wine_prepare_locked "$prefix"
  ) 9>"$prefix.lock"
}

# Starts a server for the prefix when none runs. A server started here ends by
# itself a while after its last program (QUIVO_WINE_PERSIST seconds); the one
# of wine_session_start lives until wine_session_stop.
wine_ensure() {
  local prefix=$1 persist=${QUIVO_WINE_PERSIST:-30}
  wine_prepare "$prefix" || return 1
  (
    flock 9
    # The lock's descriptor is not handed on: a server holding it would keep
    # the lock for its whole life.
    if wineserver -p"$persist" >/dev/null 2>&1 </dev/null 9>&-; then
      # A new server: its service processes start with nothing to inherit.
      wine cmd /c exit 0 >/dev/null 2>&1 </dev/null 9>&- || true
    fi
  ) 9>"$prefix.lock"
}

QUIVO_XVFB_PID=""
QUIVO_WINE_PREFIX=""

wine_session_start() {
  local prefix=$1
  if [ -z "${DISPLAY:-}" ]; then
    local fdfile
    fdfile=$(mktemp)
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$fdfile" >/dev/null 2>&1 &
    QUIVO_XVFB_PID=$!
    local i
    for i in $(seq 1 100); do
      [ -s "$fdfile" ] && break
      sleep 0.1
    done
    if [ ! -s "$fdfile" ]; then
      echo "wine-session: Xvfb did not start" >&2
      rm -f "$fdfile"
      return 1
    fi
    export DISPLAY=":$(tr -d '[:space:]' <"$fdfile")"
    rm -f "$fdfile"
  fi
  wine_prepare "$prefix" || return 1
  QUIVO_WINE_PREFIX=$prefix
  wineserver -k >/dev/null 2>&1 || true     # one left from an earlier run may have no display
  wineserver -p >/dev/null 2>&1 </dev/null
  wine cmd /c exit 0 >/dev/null 2>&1 </dev/null || true
}

wine_session_stop() {
  if [ -n "$QUIVO_WINE_PREFIX" ]; then
    WINEPREFIX=$QUIVO_WINE_PREFIX wineserver -k >/dev/null 2>&1 || true
    QUIVO_WINE_PREFIX=""
  fi
  if [ -n "$QUIVO_XVFB_PID" ]; then
    kill "$QUIVO_XVFB_PID" 2>/dev/null || true
    wait "$QUIVO_XVFB_PID" 2>/dev/null || true
    QUIVO_XVFB_PID=""
  fi
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  case "${1:-}" in
    prepare) wine_prepare "$2" ;;
    ensure) wine_ensure "$2" ;;
    *)
      echo "usage: $0 prepare|ensure PREFIX   (or source it for wine_session_start/stop)" >&2
      exit 64
      ;;
  esac
fi
