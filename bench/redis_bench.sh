#!/usr/bin/env bash
# Benchmarks the agent's Redis-compatible server against Debian's
# redis-server in the same run, and prints each figure with the ratio
# ours/theirs. Run from the repository root after `make build`:
#   bash bench/redis_bench.sh            # throughput, memory, keyspace walks
#   QUICK=1 bash bench/redis_bench.sh    # throughput only, fewer requests
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
AGENT=$BUILD/cmd/vornagent/vornagent
PROBE=$BUILD/bench/redis_probe
N=${N:-1000000}
[ -n "${QUICK:-}" ] && N=100000
# redis-benchmark threads for the 50-client runs (it reports in steps of
# 250 ms when threaded, hence the large N).
THREADS=${THREADS:-4}

free_port() {  # a port nothing listens on
  while :; do
    p=$((20000 + RANDOM % 30000))
    (exec 3<>/dev/tcp/127.0.0.1/$p) 2>/dev/null || { echo "$p"; return; }
  done
}
OURS=$(free_port); THEIRS=$(free_port)
tmp=$(mktemp -d)
cleanup() { kill "$apid" "$rpid" 2>/dev/null || true; rm -rf "$tmp"; }
trap cleanup EXIT

start_servers() {
  "$AGENT" -webdav=false -ui=false -jobs=false -redisport "$OURS" >"$tmp/agent.out" 2>"$tmp/agent.err" &
  apid=$!
  redis-server --port "$THEIRS" --save '' --appendonly no --daemonize no \
    --unixsocket "$tmp/r.sock" >"$tmp/redis.log" 2>&1 &
  rpid=$!
  for p in "$OURS" "$THEIRS"; do
    for _ in $(seq 100); do redis-cli -p "$p" ping >/dev/null 2>&1 && break; sleep 0.05; done
  done
}
stop_servers() { kill "$apid" "$rpid" 2>/dev/null || true; wait "$apid" "$rpid" 2>/dev/null || true; }

# With 50 clients the client runs several threads, so that it is not itself
# what limits the figure.
rps() {  # port tests clients pipeline -> "test rps" lines
  local threads=1
  [ "$3" -gt 1 ] && threads=$THREADS
  redis-benchmark -p "$1" -t "$2" -c "$3" -P "$4" -n "$N" --threads "$threads" -q --csv 2>/dev/null \
    | tr -d '"' | awk -F, '$1!="test" {gsub(/ /,"_",$1); print $1, $2}'
}

echo "== throughput (requests/s), $N requests per test =="
printf "%-22s %-8s %12s %12s %7s\n" test load ours redis ratio
start_servers
TESTS_CORE=set,get,incr
TESTS_LISTS=lpush,rpush,lpop,rpop,hset,lrange_100
for load in "50 1" "50 16" "1 1"; do
  set -- $load
  for tests in $TESTS_CORE $TESTS_LISTS; do
    [ "$1" = 1 ] && [ "$tests" = "$TESTS_LISTS" ] && continue
    paste <(rps "$OURS" "$tests" "$1" "$2") <(rps "$THEIRS" "$tests" "$1" "$2") |
      while read -r t a _ b; do
        printf "%-22s %-8s %12.0f %12.0f %7.2f\n" "$t" "c$1/P$2" "$a" "$b" "$(awk -v a="$a" -v b="$b" 'BEGIN{print a/b}')"
      done
  done
done
stop_servers
[ -n "${QUICK:-}" ] && exit 0

echo
echo "== memory: RSS growth per key after 1,000,000 SETs of key:<12 digits> = xxx =="
start_servers
rss() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
a0=$(rss "$apid"); r0=$(rss "$rpid")
"$PROBE" load "$OURS" 1000000 >/dev/null
"$PROBE" load "$THEIRS" 1000000 >/dev/null
a1=$(rss "$apid"); r1=$(rss "$rpid")
ab=$(( (a1 - a0) * 1024 / 1000000 )); rb=$(( (r1 - r0) * 1024 / 1000000 ))
printf "bytes/key: ours %d, redis %d, ratio %.2f\n" "$ab" "$rb" "$(awk -v a="$ab" -v b="$rb" 'BEGIN{print a/b}')"

echo
echo "== keyspace walks with 1,000,000 keys =="
echo "KEYS key:00000000001* : ours $("$PROBE" keys "$OURS" 'key:00000000001*') | redis $("$PROBE" keys "$THEIRS" 'key:00000000001*')"
echo "SCAN COUNT 1000 full  : ours $("$PROBE" scan "$OURS" 1000) | redis $("$PROBE" scan "$THEIRS" 1000)"
echo "GET pause, no expiring key : ours $("$PROBE" pause "$OURS" 3) | redis $("$PROBE" pause "$THEIRS" 3)"
redis-cli -p "$OURS" set exp:1 v EX 100000 >/dev/null
redis-cli -p "$THEIRS" set exp:1 v EX 100000 >/dev/null
echo "GET pause, one expiring key: ours $("$PROBE" pause "$OURS" 3) | redis $("$PROBE" pause "$THEIRS" 3)"
