#!/bin/sh
# valgrind-tests.sh - the test suite with every daemon the end-to-end tests
# start running under valgrind's memcheck.
#
#   tools/valgrind-tests.sh [BUILD-DIR [CTEST-OPTIONS...]]
#
# BUILD-DIR defaults to build-valgrind in the source tree. The harness puts
# RINGWATCH_TEST_WRAPPER in front of the daemon's command line. Valgrind
# follows the daemon's fork (fork is no exec) but not the shell of a command
# (no --trace-children); each process writes valgrind.<pid>.log into the
# run's directory, and the harness fails a test whose run left a log that is
# not empty. A daemon with memcheck errors also ends with status 99, not 1.
# Exit status: that of ctest.
set -eu

src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build-valgrind}
[ $# -gt 0 ] && shift

command -v valgrind >/dev/null || { echo "valgrind-tests.sh: valgrind is not installed" >&2; exit 2; }

cmake -S "$src" -B "$build" -DRINGWATCH_BENCH=OFF >/dev/null
cmake --build "$build" -j4

RINGWATCH_TEST_WRAPPER="valgrind -q --tool=memcheck --error-exitcode=99 --leak-check=no --log-file=valgrind.%p.log"
export RINGWATCH_TEST_WRAPPER
# Valgrind makes every start slower by about a second: more time per test.
# Left out: the soak run (label soak; too slow under memcheck), the
# registration back-off to its bound (label long: six minutes, and no
# daemon of it runs under valgrind but an idle monitor) and the four
# tests that give the daemon exact descriptor numbers (1022 to 1024), which
# valgrind's own descriptors push up.
exec ctest --test-dir "$build" -j8 --output-on-failure --timeout 180 -LE 'soak|long' \
    -E 'watches_descriptors_up_to_1023|(source|listener)_descriptor_1024' "$@"
