#!/bin/sh
# Formats a manual page and fails on any warning groff gives (77: no groff here).
command -v groff >/dev/null || exit 77
page="$1"
[ -f "$page" ] || { echo "missing: $page"; exit 1; }
warnings=$(groff -k -man -Tutf8 -ww -z "$page" 2>&1)
if [ -n "$warnings" ]; then
  echo "$warnings"
  exit 1
fi
for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" ENVIRONMENT FILES EXAMPLES; do
  grep -q "^\.SH \"*$section\"*\$" "$page" || { echo "no section $section in $page"; exit 1; }
done
