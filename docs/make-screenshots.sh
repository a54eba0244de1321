#!/usr/bin/env bash
# Remakes docs/demo-window.png and docs/demo-writing.png: the demo window under
# a virtual X server. When openbox is installed it draws the frame, with the
# caption and a close box only, as the dialog asks for.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cmake --build "$build" --target quivo-demo-screenshot
out=$(pwd)/docs
rc=$(mktemp --suffix=.xml)
trap 'rm -f "$rc"' EXIT
if [ -f /etc/xdg/openbox/rc.xml ]; then
  sed 's#<titleLayout>[A-Z]*</titleLayout>#<titleLayout>NLC</titleLayout>#' /etc/xdg/openbox/rc.xml >"$rc"
fi
xvfb-run -a -s "-screen 0 1024x768x24 -dpi 96" bash -c '
  wm=""
  if command -v openbox >/dev/null && [ -s "$2" ]; then
    openbox --config-file "$2" 2>/dev/null & wm=$!
    sleep 1
  fi
  status=0
  "$0/app/quivo-demo-screenshot" "$1" || status=$?
  if [ -n "$wm" ]; then kill "$wm"; fi
  exit $status' "$build" "$out" "$rc"
