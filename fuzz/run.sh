#!/bin/sh
# Builds the fuzz targets in build-fuzz and fuzzes each for SECONDS (60 by
# default), all three at once. Further arguments go to libFuzzer as they are
# (say -fork=2 -ignore_crashes=1 to go on past a crash and collect them all).
#
#   fuzz/run.sh [SECONDS] [libFuzzer options...]
#
# First each target's committed regression inputs (fuzz/regressions/<target>/)
# are run once; a target whose regressions fail is not fuzzed. The seed corpus
# (fuzz/corpus/<target>/) is copied to a temporary working corpus, so what the
# fuzzer adds is not committed. A crash, leak or time-out leaves its input in
# fuzz/regressions/<target>/ and makes the script exit with status 1.
# Logs: build-fuzz/logs/<target>.log.
set -u

seconds=${1:-60}
[ $# -gt 0 ] && shift
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-fuzz
targets="fuzz_call_line fuzz_config fuzz_expand"

cd "$root" || exit 1
mkdir -p "$build/logs"
if ! { cmake --preset fuzz && cmake --build "$build" -j "$(nproc)"; } >"$build/logs/build.log" 2>&1; then
    cat "$build/logs/build.log"
    exit 1
fi
# ringwatch-sip's target is built where libre is there.
[ -x "$build/fuzz/fuzz_sip_line" ] && targets="$targets fuzz_sip_line"

scratch=$(mktemp -d /tmp/ringwatch-fuzz.XXXXXX) || exit 1
trap 'rm -rf "$scratch"' EXIT
trap 'exit 1' INT TERM

max_len() {
    case $1 in
    fuzz_config) echo 4096 ;;   # several 1023-byte pieces of one line
    *) echo 1024 ;;             # several 255-byte source lines, long templates
    esac
}

# Runs one target; its status goes into $scratch/<target>.status.
fuzz_one() {
    t=$1
    shift
    bin=$build/fuzz/$t
    log=$build/logs/$t.log
    regressions=$root/fuzz/regressions/$t
    status=$scratch/$t.status
    cd "$scratch" || return   # libFuzzer may leave files in its directory

    : >"$log"
    for input in "$regressions"/*; do
        [ -f "$input" ] || continue
        if ! "$bin" "$input" >>"$log" 2>&1; then
            echo "regression failed: fuzz/regressions/$t/$(basename "$input")" >"$status"
            return
        fi
    done

    work=$scratch/$t.corpus
    artifacts=$scratch/$t.artifacts
    mkdir -p "$work" "$artifacts"
    cp "$root/fuzz/corpus/$t/"* "$work/"
    "$bin" -max_total_time="$seconds" -max_len="$(max_len "$t")" -timeout=10 \
        -print_final_stats=1 -artifact_prefix="$artifacts/" "$@" "$work" >>"$log" 2>&1
    rc=$?

    found=0
    for input in "$artifacts"/crash-* "$artifacts"/leak-* "$artifacts"/timeout-* "$artifacts"/oom-*; do
        [ -f "$input" ] || continue
        mkdir -p "$regressions"
        cp "$input" "$regressions/"
        found=$((found + 1))
    done
    if [ $found -gt 0 ]; then
        echo "found $found failing input(s)" >"$status"
    elif [ $rc -ne 0 ]; then
        echo "libFuzzer exit status $rc" >"$status"
    else
        echo ok >"$status"
    fi
}

for t in $targets; do
    fuzz_one "$t" "$@" &
done
wait

failed=0
for t in $targets; do
    log=$build/logs/$t.log
    result=$(cat "$scratch/$t.status" 2>/dev/null || echo "no result")
    echo "== $t: $result"
    # The last status line (executions, coverage, corpus, execs/s) and the
    # final figures.
    grep -E '^#[0-9]+' "$log" | tail -n 1
    stats=$(grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added)' "$log" |
        tr -s ' \n' ' ')
    [ -n "$stats" ] && echo "$stats"
    if [ "$result" != ok ]; then
        failed=1
        grep -m 5 -E 'property failed|ERROR: |SUMMARY: ' "$log"
        echo "   log: $log, inputs in fuzz/regressions/$t/"
    fi
done
exit $failed
