#!/bin/sh
# Static checks of the daemon's sources: clang-tidy with the checks in
# .clang-tidy (which says which are off and why), then cppcheck. Exits 1 on
# any finding.
#
#   tools/lint.sh
#
# clang-tidy reads the compile commands of a clang build configured in
# build-lint (nothing is compiled). It runs once per file: given several
# files in one process, the analyzer's va_list checker carries state from one
# file into the next and reports the va_start'ed list in report() as
# uninitialised.
#
# cppcheck, with the build's three path macros so that it checks the one
# configuration that is built:
#   --enable=warning,style,performance,portability   all but "information"
#                                   and unusedFunction (the unit tests and
#                                   tools call what the daemon does not)
#   --library=posix                 knows read(), write(), open() and friends
#   --inline-suppr                  a finding that is wrong is suppressed at
#                                   its line with "// cppcheck-suppress <id>"
#                                   and a reason; none is needed today
set -u

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-lint
cd "$root" || exit 1

out=$(mktemp /tmp/ringwatch-lint.XXXXXX) || exit 1
trap 'rm -f "$out"' EXIT

if ! cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
        -DRINGWATCH_TESTS=OFF -DRINGWATCH_BENCH=OFF >"$out" 2>&1; then
    cat "$out"
    exit 1
fi

status=0

echo "clang-tidy: src/*.cpp"
if ! printf '%s\n' src/*.cpp | xargs -P "$(nproc)" -n 1 \
        clang-tidy -p "$build" --quiet --warnings-as-errors='*' >"$out" 2>&1; then
    status=1
fi
grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$' "$out"

echo "cppcheck: src/"
cppcheck --enable=warning,style,performance,portability --error-exitcode=1 --inline-suppr \
    --std=c++17 --language=c++ --library=posix --quiet -I src \
    -D'RINGWATCH_CONFIG_PATH="/etc/ringwatch.conf"' \
    -D'RINGWATCH_PID_PATH="/var/run/ringwatch.pid"' \
    -D'RINGWATCH_KMSG_PATH="/proc/kmsg"' \
    src/ || status=1

[ $status -eq 0 ] && echo "lint: clean"
exit $status
