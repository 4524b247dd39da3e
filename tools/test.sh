#!/bin/bash
# The test command: tools/test.sh [CTEST ARGUMENTS...]
#
# As root it first installs the Debian packages that the tests need and this
# machine lacks, with apt-get from the machine's own sources. Then, as any
# user, it configures and builds in build/, runs every test with ctest (the
# arguments go to ctest, e.g. -R install_test) and ends with each skipped
# test and its reason on one line, and the reasons counted. The exit status
# is ctest's.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build"

# What the tests, the sanitizer and fuzzing builds and the linters use.
packages=(
    # building
    g++ cmake make pkgconf libgtest-dev libre-dev libpcap-dev libssl-dev libmosquitto-dev
    # other builds and checks of .ci/run
    clang libclang-rt-14-dev clang-tidy cppcheck valgrind ninja-build
    # the end-to-end tests' tools and peers
    util-linux mount bsdutils mawk libcap2-bin tzdata strace iproute2
    rsyslog logrotate systemd
    kamailio kamailio-tls-modules sip-tester
    nftables dnsmasq-base mosquitto mosquitto-clients openssl
    # the manual pages
    man-db groff-base mandoc
    # the Debian package, and the package under systemd in a container
    dpkg dpkg-dev debhelper lintian binutils mmdebstrap systemd-container
)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null | grep -q '^ii' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" = 0 ]; then
        echo "== installing ${missing[*]}"
        apt-get update -q
        DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
    else
        echo "== not installed (as root, this command installs them; the tests that need them skip): ${missing[*]}"
    fi
fi

echo "== configure and build in $build"
cmake -S "$top" -B "$build"
cmake --build "$build" -j "$(nproc)"

echo "== tests"
junit="$build/Testing/junit.xml"
rm -f "$junit"
status=0
# The whole output of every test goes into the report, however long.
ctest --test-dir "$build" -j8 --output-on-failure --output-junit "$junit" \
    --test-output-size-passed 10000000 --test-output-size-failed 10000000 "$@" || status=$?

# Each skipped test with its reason: the line after GoogleTest's "FILE:LINE:
# Skipped" in the test's output (the JUnit report holds it, XML-escaped).
# Several parts of one program skipped for one reason count once.
if [ -f "$junit" ]; then
    awk '
        function unescape(s) {
            gsub(/&lt;/, "<", s); gsub(/&gt;/, ">", s); gsub(/&quot;/, "\"", s)
            gsub(/&apos;/, "\047", s); gsub(/&amp;/, "\\&", s)
            return s
        }
        /<testcase / {
            name = $0; sub(/.*<testcase name="/, "", name); sub(/".*/, "", name)
            skipped = $0 ~ /status="notrun"/; reasons = ""; next_reason = 0
        }
        skipped && next_reason {
            r = unescape($0); next_reason = 0
            if (index(reasons, "\n" r "\n") == 0) reasons = reasons "\n" r "\n"
        }
        skipped && /: Skipped$/ { next_reason = 1 }
        skipped && /<\/testcase>/ {
            if (reasons == "") reasons = "\n(the test gave no reason)\n"
            n = split(reasons, list, "\n")
            for (i = 1; i <= n; i++)
                if (list[i] != "") { print unescape(name) "\t" list[i]; count[list[i]]++ }
            tests++
            skipped = 0
        }
        END {
            if (tests == 0) { print "== no test skipped"; exit }
            print "== " tests " tests skipped, for these reasons:"
            fflush()
            for (r in count) printf "%5d  %s\n", count[r], r | "sort -rn"
            close("sort -rn")
        }
    ' "$junit" | awk -F '\t' 'NF == 2 { print "skipped: " $1 ": " $2; next } { print }'
fi
exit "$status"
