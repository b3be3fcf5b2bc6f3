#!/usr/bin/env bash
# Benchmarks the job manager: the time from LPUSH to a job's "active"
# record, jobs finished per second with the default five workers, and the
# agent's CPU use while idle, with no queues and with 1,000,000 unrelated
# keys. Run from the repository root after `make build`.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
AGENT=$(realpath "$BUILD/cmd/vornagent/vornagent")
PROBE=$BUILD/bench/redis_probe
tmp=$(mktemp -d)
port=$((20000 + RANDOM % 30000))
(cd "$tmp" && exec "$AGENT" -webdav=false -ui=false -redisport "$port" >agent.out 2>agent.err) &
apid=$!
trap 'kill $apid 2>/dev/null; rm -rf "$tmp"' EXIT
for _ in $(seq 100); do redis-cli -p "$port" ping >/dev/null 2>&1 && break; sleep 0.05; done
sleep 1

ticks() { awk '{print $14 + $15}' "/proc/$apid/stat"; }
cpu() {  # percent of one core over N seconds
  local t0 t1; t0=$(ticks); sleep "$1"; t1=$(ticks)
  awk -v a="$t0" -v b="$t1" -v s="$1" -v hz="$(getconf CLK_TCK)" 'BEGIN{printf "%.2f%%", (b-a)/hz/s*100}'
}
echo "idle CPU, no queues, empty keyspace : $(cpu 10)"
"$PROBE" load "$port" 1000000 >/dev/null
sleep 1
echo "idle CPU, no queues, 1,000,000 keys: $(cpu 10)"
"$PROBE" joblat "$port" 30
"$PROBE" jobrate "$port" 100
