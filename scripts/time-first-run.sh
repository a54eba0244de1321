#!/usr/bin/env bash
# Times a newcomer's first run: ./scripts/run.sh on a bare Debian 12 machine
# (a fresh minimal root made with debootstrap, no display, so run.sh takes the
# terminal path), from its start until quivo demo has printed its whole list of
# units. Prints that time and its parts: the packages, the configure, the build
# and the demo's search. The root downloads its packages from Debian as a bare
# machine would. Run as root; making the root takes a few minutes more (not
# counted).
#
#   scripts/time-first-run.sh [COMMIT] [LIMIT_SECONDS]   (default: HEAD, 900)
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/debian-root.sh
source scripts/debian-root.sh

COMMIT=${1:-HEAD}
LIMIT_S=${2:-900}
# The steps that run.sh announces, in order.
MARK_CONFIGURE="== configuring"
MARK_BUILD="== building"
MARK_DEMO="== the demo in the terminal"

if [ "$(id -u)" -ne 0 ]; then
  echo "time-first-run: run as root (debootstrap and chroot need it)" >&2
  exit 1
fi
git rev-parse --verify -q "$COMMIT^{commit}" >/dev/null || { echo "time-first-run: no commit $COMMIT" >&2; exit 64; }

LOG=$(mktemp /var/tmp/quivo-first-run.XXXXXX.log)
trap debian_root_remove EXIT
debian_root_make
mkdir "$DEBIAN_ROOT/root/quivo"
git archive "$COMMIT" | tar -x -C "$DEBIAN_ROOT/root/quivo"
echo "== ./scripts/run.sh of $(git rev-parse --short "$COMMIT") in $DEBIAN_ROOT (at most $LIMIT_S s; every line in $LOG)"

# Each line of the run with the seconds since its start. The clock starts
# just before the chroot, as a user's would at the shell prompt.
start=$EPOCHREALTIME
elapsed() { awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }'; }
# The processor time of run.sh's finished steps (its children's user and system
# time), which a busy machine does not inflate: a quiet machine's figure is
# about the packages' part plus a part of the build's time per core.
PID_FILE=$DEBIAN_ROOT/tmp/run-sh.pid
TICKS=$(getconf CLK_TCK)
children_cpu() {
  local pid stat
  pid=$(cat "$PID_FILE" 2>/dev/null) || { echo "?"; return; }
  stat=$(cat "/proc/$pid/stat" 2>/dev/null) || { echo "?"; return; }
  stat=${stat##*) }
  awk -v t="$TICKS" '{ printf "%.1f", ($14 + $15) / t }' <<<"$stat"
}
t_configure="" t_build="" t_demo="" t_list=""
c_configure="?" c_build="?" c_demo="?"
units=0 listed=0
while IFS= read -r line; do
  now=$(elapsed)
  printf '%7s %s\n' "$now" "$line" >>"$LOG"
  case "$line" in
    "$MARK_CONFIGURE"*) t_configure=$now c_configure=$(children_cpu) ;;
    "$MARK_BUILD"*) t_build=$now c_build=$(children_cpu) ;;
    "$MARK_DEMO"*) t_demo=$now c_demo=$(children_cpu) ;;
    "Demo: "*" simulated units"*) units=$(sed -n 's/^Demo: \([0-9]*\) simulated units.*/\1/p' <<<"$line") ;;
    [0-9]*" / "*)
      if [ -n "$t_demo" ] && [ -z "$t_list" ]; then
        listed=$((listed + 1))
        if [ "$units" -gt 0 ] && [ "$listed" -eq "$units" ]; then
          t_list=$now
          echo "the demo's list is on screen ($units units) at $t_list s"
        fi
      fi
      ;;
  esac
done < <(timeout --kill-after=10 "$LIMIT_S" chroot "$DEBIAN_ROOT" /usr/bin/env -i \
           PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 TERM=dumb \
           bash -c 'echo $$ >/tmp/run-sh.pid && cd /root/quivo && exec ./scripts/run.sh' </dev/null 2>&1
         echo "run.sh ended with status $?")
tail -1 "$LOG"

if [ -z "$t_list" ]; then
  echo "time-first-run: the demo's list never appeared; the end of the run:" >&2
  tail -30 "$LOG" >&2
  exit 1
fi
if [ -z "$t_configure" ] || [ -z "$t_build" ] || [ -z "$t_demo" ]; then
  echo "time-first-run: run.sh did not announce its steps; see $LOG" >&2
  exit 1
fi
part() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "?" || b == "?") print "?"; else printf "%.1f", b - a }'; }
packages=$(grep -c '^ *[0-9.]* Setting up ' "$LOG" || true)
echo "first run on a bare Debian 12 root: $t_list s to the demo's list"
echo "  part       time  (processor time, user and system)"
echo "  packages   $t_configure s  ($c_configure s; $packages packages installed)"
echo "  configure  $(part "$t_configure" "$t_build") s  ($(part "$c_configure" "$c_build") s)"
echo "  build      $(part "$t_build" "$t_demo") s  ($(part "$c_build" "$c_demo") s)"
echo "  demo list  $(part "$t_demo" "$t_list") s"
echo "(nproc $(nproc), load average now: $(cut -d' ' -f1-3 /proc/loadavg))"
