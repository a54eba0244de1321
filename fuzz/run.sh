#!/usr/bin/env bash
# Runs the libFuzzer targets of fuzz/: configures and builds the fuzz build
# folder with clang when needed, replays the inputs that once failed, fuzzes,
# and prints one summary line per target. Exit status 1 when any target failed
# (a crash, a sanitizer report, a broken property, a leak, a time-out).
#
#   fuzz/run.sh --ci                 every target for 20 s (QUIVO_FUZZ_CI_SECONDS), in a throw-away corpus
#   fuzz/run.sh TARGET|all SECONDS   longer runs; the corpus grows in the build folder and is kept
#   fuzz/run.sh --list               the targets
#
# TARGET is the name without "fuzz_" (discovery_reply) or with it.
# Environment: QUIVO_FUZZ_BUILD   the build folder (default: <repo>/build-fuzz)
#              QUIVO_FUZZ_FLAGS   more libFuzzer flags, e.g. "-seed=1 -jobs=2"
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
FUZZ_DIR="$ROOT/fuzz"
BUILD="${QUIVO_FUZZ_BUILD:-$ROOT/build-fuzz}"
CI_SECONDS="${QUIVO_FUZZ_CI_SECONDS:-20}"
TARGETS=(discovery_reply version_answer dump_answer rssi_answer upload_answer adapter_tables sysfs_tables unit_file)

# Longest input per target: past every buffer that the decoder has (a dump is
# read up to 4096 bytes, an answer up to 1023, a table of 300+ rows needs room).
max_len() {
    case "$1" in
        discovery_reply) echo 64 ;;
        version_answer | rssi_answer) echo 1024 ;;
        upload_answer) echo 4096 ;;
        dump_answer | sysfs_tables) echo 8192 ;;
        adapter_tables) echo 16384 ;;
        unit_file) echo 12288 ;;   # past the 4096 lines and the 255 characters of a line
        *) echo 4096 ;;
    esac
}

usage() {
    sed -n '2,14p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'
    exit 64
}

MODE=""
SECONDS_EACH=""
SELECTED=()
case "${1:-}" in
    --ci) MODE=ci; SECONDS_EACH="$CI_SECONDS"; SELECTED=("${TARGETS[@]}") ;;
    --list) printf '%s\n' "${TARGETS[@]}"; exit 0 ;;
    "" | -h | --help) usage ;;
    *)
        MODE=long
        [[ $# -eq 2 && "$2" =~ ^[0-9]+$ ]] || usage
        SECONDS_EACH="$2"
        if [[ "$1" == all ]]; then
            SELECTED=("${TARGETS[@]}")
        else
            name="${1#fuzz_}"
            [[ " ${TARGETS[*]} " == *" $name "* ]] || { echo "run.sh: no target $1 (see --list)" >&2; exit 64; }
            SELECTED=("$name")
        fi
        ;;
esac

# Configure once with clang (the GUI, tests and benchmarks are not needed here), then build.
if [[ ! -f "$BUILD/build.ninja" ]]; then
    CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DQUIVO_BUILD_GUI=OFF -DQUIVO_BUILD_TESTS=OFF -DQUIVO_BUILD_BENCH=OFF -DQUIVO_BUILD_FUZZ=ON >"$BUILD.configure.log" 2>&1 \
        || { cat "$BUILD.configure.log" >&2; echo "run.sh: configuring $BUILD failed" >&2; exit 1; }
    rm -f "$BUILD.configure.log"
fi
grep -q '^QUIVO_BUILD_FUZZ:BOOL=ON' "$BUILD/CMakeCache.txt" \
    || { echo "run.sh: $BUILD is not a clang build with QUIVO_BUILD_FUZZ=ON" >&2; exit 1; }
ninja -C "$BUILD" quivo_fuzzers >/dev/null || { echo "run.sh: building the fuzz targets failed" >&2; exit 1; }

WORK="$(mktemp -d "${TMPDIR:-/tmp}/quivo-fuzz-XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
export QUIVO_FUZZ_TMP="$WORK"   # the sysfs target writes its trees here

# Pulls a number out of libFuzzer's final statistics.
stat_of() { sed -n "s/^stat::$1: *//p" "$2" | tail -n 1; }

FAILED=0
for name in "${SELECTED[@]}"; do
    bin="$BUILD/fuzz/fuzz_$name"
    seeds="$FUZZ_DIR/corpus/$name"
    regressions="$FUZZ_DIR/regressions/$name"
    if [[ "$MODE" == ci ]]; then
        corpus="$WORK/corpus-$name"
        findings="$WORK/findings-$name"
    else
        corpus="$BUILD/fuzz-corpus/$name"
        findings="$BUILD/fuzz-findings/$name"
    fi
    mkdir -p "$corpus" "$findings"
    log="$WORK/$name.log"

    # The inputs that once failed must pass before anything new is tried.
    if [[ -d "$regressions" ]] && compgen -G "$regressions/*" >/dev/null; then
        if ! "$bin" -runs=1 "$regressions"/* >"$log" 2>&1; then
            tail -n 40 "$log" >&2
            printf 'fuzz_%-16s FAILED  a regression input fails again (%s)\n' "$name" "$regressions"
            FAILED=1
            continue
        fi
    fi

    dict=()
    [[ -f "$FUZZ_DIR/dict/$name.dict" ]] && dict=(-dict="$FUZZ_DIR/dict/$name.dict")
    rc=0
    # shellcheck disable=SC2086  # QUIVO_FUZZ_FLAGS is a list of flags
    "$bin" -max_total_time="$SECONDS_EACH" -max_len="$(max_len "$name")" -timeout=25 -rss_limit_mb=2560 \
        -print_final_stats=1 -artifact_prefix="$findings/" "${dict[@]}" ${QUIVO_FUZZ_FLAGS:-} \
        "$corpus" "$seeds" >"$log" 2>&1 || rc=$?

    runs="$(stat_of number_of_executed_units "$log")"
    rate="$(stat_of average_exec_per_sec "$log")"
    secs="$( (grep -o 'Done [0-9]* runs in [0-9]* second' "$log" || true) | tail -n 1 | awk '{print $5}')"
    last="$( (grep -E '^#[0-9]+[[:space:]]+(DONE|pulse|NEW|REDUCE|INITED)' "$log" || true) | tail -n 1)"
    cov="$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")"
    ft="$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")"
    corp="$(sed -n 's/.* corp: \([0-9]*\/[0-9]*[a-zA-Z]*\).*/\1/p' <<<"$last")"
    if [[ $rc -eq 0 ]]; then
        printf 'fuzz_%-16s OK      %6ss  %10s execs  %7s exec/s  cov %5s  ft %6s  corpus %s\n' \
            "$name" "${secs:-?}" "${runs:-?}" "${rate:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}"
    else
        FAILED=1
        grep -E 'ERROR: |property failed|SUMMARY:|Test unit written' "$log" | head -n 10 >&2 || true
        tail -n 60 "$log" >"$findings/last-failure.log"
        artifact="$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -n 1)"
        if [[ "$MODE" == ci && -n "$artifact" && -f "$artifact" ]]; then
            # The throw-away folder goes at exit: show the input so that it can be kept.
            echo "failing input (base64): $(base64 -w0 "$artifact")" >&2
        fi
        printf 'fuzz_%-16s FAILED  exit %s after %s execs; input: %s\n' "$name" "$rc" "${runs:-?}" "${artifact:-none}"
    fi
done
exit "$FAILED"
