#!/bin/sh
# Shows the road of a call: simulated kernel lines go through the monitor,
# which reports them, logs them, runs a command and answers two queries.
# Needs no root: it builds a copy of the monitor whose fixed paths lead,
# through the link build-demo/current, into a new temporary directory.
set -eu

top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build-demo"
link="$build/current"
port=${DEMO_PORT:-5071}

cmake -S "$top" -B "$build" -DRINGWATCH_TESTS=OFF -DRINGWATCH_BENCH=OFF -DRINGWATCH_SIP=OFF \
    -DRINGWATCH_CONFIG_PATH="$link/ringwatch.conf" \
    -DRINGWATCH_PID_PATH="$link/ringwatch.pid" >/dev/null
cmake --build "$build" -j >/dev/null

demo=$(mktemp -d /tmp/ringwatch-demo.XXXXXX)
ln -sfn "$demo" "$link"
mkdir -p "$demo/log"
mkfifo "$demo/kmsg.fifo"
cat > "$demo/ringwatch.conf" <<CONF
# calls to 45 go to the office's file and to the host 127.0.0.2
log 45 office 127.0.0.2
# every call to 45 runs a command; %p caller, %m called, %d date, %t time
exec 45 * echo "call from %p to %m on %d at %t" >> $demo/commands.out
CONF

echo "== configuration (what the monitor reads as $link/ringwatch.conf)"
cat "$demo/ringwatch.conf"
echo "== what ringwatch-check says a call from 301 to 45 will do"
"$build/ringwatch-check" "$demo/ringwatch.conf" 301 45

"$build/ringwatch" -syslog-fifo "$demo/kmsg.fifo" -port "$port" "$demo/log" \
    >"$demo/stdout" 2>"$demo/stderr"

# ringwatch-sim plays the kernel's ISDN layer through a system logger: it
# keeps the FIFO open while its input lasts, as a logger does.
{
    echo "301 45"          # a call from 301 to 45
    echo "301 45"          # the same call again at once: a repeat
    echo "302 45 7"        # service indicator 7: not a telephone call
    echo "raw not a call line at all"
    echo "77 99"           # a call to 99: no rule, the general log
    sleep 1
    "$build/ringwatch-query" -port "$port" -from 127.0.0.1 >"$demo/query-any" || true
    "$build/ringwatch-query" -port "$port" -from 127.0.0.2 >"$demo/query-target" || true
} | "$build/ringwatch-sim" -syslog -host demo -o "$demo/kmsg.fifo"

# The monitor ends when the FIFO's last writer goes away.
i=0
while [ -e "$demo/ringwatch.pid" ] && kill -0 "$(cat "$demo/ringwatch.pid")" 2>/dev/null && [ $i -lt 50 ]; do
    sleep 0.1; i=$((i + 1))
done

for f in stdout stderr log/ringwatch-office.log log/ringwatch-127.0.0.2.log log/ringwatch.log commands.out query-any query-target; do
    echo "== $f"
    cat "$demo/$f"
done
echo "== everything is in $demo: the configuration, stdout and stderr of the monitor,"
echo "   its call log files in log/, the command's output and the query replies"
