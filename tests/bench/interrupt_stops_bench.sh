#!/bin/bash
# Usage: interrupt_stops_bench.sh BENCH [ARG ...]
# Ctrl+C stops a bench and the peers it started: the bench runs as a terminal's foreground job
# does (a process group of its own); once its first round is printed, SIGINT goes to that group,
# as Ctrl+C sends it. The bench must end long before its rounds would have, saying it was
# interrupted and with a failing status, and every process it started must end with it. The
# waits are guards against a hang, not measures of speed.
set -u
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
setsid "$@" >"$dir/out" 2>"$dir/err" &
bench=$!

# The bench's processes below it (its peers and their workers).
descendants() {
  local child
  for child in $(ps -o pid= --ppid "$1"); do
    echo "$child"
    descendants "$child"
  done
}

for _ in $(seq 1 1200); do
  grep -q '^round 0' "$dir/out" && break
  kill -0 "$bench" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q '^round 0' "$dir/out"; then
  echo "the bench printed no round"; cat "$dir/out" "$dir/err"
  kill -KILL -- "-$bench" 2>/dev/null
  exit 1
fi
peers=$(descendants "$bench")
if [ -z "$peers" ]; then
  echo "no peer of the bench was found running"
  kill -KILL -- "-$bench" 2>/dev/null
  exit 1
fi
kill -INT -- "-$bench"
for _ in $(seq 1 300); do
  kill -0 "$bench" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$bench" 2>/dev/null; then
  echo "the bench still ran 30 s after Ctrl+C"
  kill -KILL -- "-$bench" 2>/dev/null
  exit 1
fi
wait "$bench"
status=$?
left=""
for _ in $(seq 1 100); do
  left=""
  for peer in $peers; do
    # A process of that number that is not a zombie: the peer (or, rarely, a new process).
    if [ -e "/proc/$peer" ] && ! grep -q '^State:.*Z' "/proc/$peer/status" 2>/dev/null; then
      left="$left $peer"
    fi
  done
  [ -z "$left" ] && break
  sleep 0.1
done
fail=0
if [ -n "$left" ]; then
  echo "peers still running 10 s after the bench ended:$left"
  ps -o pid,args -p ${left// /,} 2>/dev/null
  fail=1
fi
if [ "$status" -eq 0 ]; then
  echo "the bench ended with status 0 although interrupted"
  fail=1
fi
if ! grep -q 'interrupted' "$dir/out" "$dir/err"; then
  echo "the bench did not say it was interrupted"
  fail=1
fi
rounds=$(grep -c '^round ' "$dir/out")
echo "interrupted after $rounds round lines, status $status"
[ "$fail" -eq 0 ] || { cat "$dir/out" "$dir/err"; }
exit "$fail"
