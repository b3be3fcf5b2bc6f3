#!/usr/bin/env bash
# The agent's Redis server against Debian's redis-server with the same
# persistence settings, in the same run. Rows (ROWS, comma-separated; all
# by default):
#   everysec  SET and LPUSH at 50 clients, pipeline 16, appendfsync everysec
#   always    the same with appendfsync always
#   bytes     dump.rdb bytes per key for 1M keys
#   restart   the time from start to the first PONG with NKEYS keys (5M by
#             default): both servers load the same dump.rdb (made by
#             redis-server's DEBUG POPULATE), then each its own append-only
#             file (an RDB base)
#   bgsave    PING round trips (p99, longest) of one client while BGSAVE
#             writes NKEYS keys, and BGSAVE's own reply time (the fork)
# Each server runs pinned to the same cores (SERVER_CPUS), the clients on
# others (CLIENT_CPUS); throughput rows are medians of REPS runs, restart
# times medians of REPS starts, the servers taking turns. Run from the
# repository root after `make build`, e.g.:
#   bash bench/redis_persist_bench.sh
#   ROWS=always bash bench/redis_persist_bench.sh
#   ROWS=restart,bgsave NKEYS=5000000 bash bench/redis_persist_bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
AGENT=$BUILD/cmd/vornagent/vornagent
PROBE=$BUILD/bench/redis_probe
REPS=${REPS:-3}
N=${N:-1000000}
NKEYS=${NKEYS:-5000000}
ROWS=${ROWS:-everysec,always,bytes,restart,bgsave}
SERVER_CPUS=${SERVER_CPUS:-2-5}
CLIENT_CPUS=${CLIENT_CPUS:-8-11}

want() { [[ ",$ROWS," == *",$1,"* ]]; }
free_port() {
  while :; do
    p=$((20000 + RANDOM % 30000))
    (exec 3<>/dev/tcp/127.0.0.1/$p) 2>/dev/null || { echo "$p"; return; }
  done
}
OURS=$(free_port); THEIRS=$(free_port)
tmp=$(mktemp -d)
apid=; rpid=
stop_servers() {
  [ -n "$apid$rpid" ] || return 0
  kill $apid $rpid 2>/dev/null || true
  wait $apid $rpid 2>/dev/null || true
  apid=; rpid=
}
trap 'stop_servers; rm -rf "$tmp"' EXIT
wait_ping() { for _ in $(seq 200); do redis-cli -p "$1" ping >/dev/null 2>&1 && return; sleep 0.05; done; }
wait_pong() { until [ "$(redis-cli -p "$1" ping 2>/dev/null)" = PONG ]; do sleep 0.01; done; }
start_ours() {  # appendonly appendfsync
  taskset -c "$SERVER_CPUS" "$AGENT" -webdav=false -ui=false -jobs=false -redisport "$OURS" \
    -redis-socket "$tmp/ours.sock" -redis-dir "$tmp/ours" -redis-appendonly="$1" \
    -redis-appendfsync "$2" -redis-save= >"$tmp/agent.out" 2>"$tmp/agent.err" &
  apid=$!
}
start_theirs() {  # appendonly appendfsync
  local yn=no; [ "$1" = true ] && yn=yes
  taskset -c "$SERVER_CPUS" redis-server --port "$THEIRS" --save '' --appendonly "$yn" \
    --appendfsync "$2" --enable-debug-command local --dir "$tmp/theirs" --daemonize no >"$tmp/redis.log" 2>&1 &
  rpid=$!
}
start_servers() {  # appendonly appendfsync: both, on empty directories
  rm -rf "$tmp/ours" "$tmp/theirs"; mkdir -p "$tmp/ours" "$tmp/theirs"
  start_ours "$1" "$2"; start_theirs "$1" "$2"
  wait_ping "$OURS"; wait_ping "$THEIRS"
}
bench_once() {  # port tests
  taskset -c "$CLIENT_CPUS" redis-benchmark -p "$1" -t "$2" -c 50 -P 16 -n "$N" -r 1000000 --threads 4 -q --csv 2>/dev/null |
    tr -d '"' | awk -F, '$1!="test" {gsub(/ /,"_",$1); print $1, $2}'
}
median() { sort -n | awk '{v[NR]=$1} END{ if (NR) print v[int((NR+1)/2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN{ if (b > 0) printf "%.2f", a/b; else print "-" }'; }
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN{ printf "%.3f", b-a }'; }

for policy in everysec always; do
  want "$policy" || continue
  [ -n "${printed_head:-}" ] || printf "%-8s %-10s %12s %12s %7s\n" test appendfsync ours redis ratio
  printed_head=1
  start_servers true "$policy"
  : >"$tmp/o"; : >"$tmp/t"
  for rep in $(seq "$REPS"); do
    if [ $((rep % 2)) = 1 ]; then
      bench_once "$OURS" set,lpush >>"$tmp/o"; bench_once "$THEIRS" set,lpush >>"$tmp/t"
    else
      bench_once "$THEIRS" set,lpush >>"$tmp/t"; bench_once "$OURS" set,lpush >>"$tmp/o"
    fi
  done
  for t in SET LPUSH; do
    a=$(awk -v t="$t" '$1==t {print $2}' "$tmp/o" | median)
    b=$(awk -v t="$t" '$1==t {print $2}' "$tmp/t" | median)
    printf "%-8s %-10s %12.0f %12.0f %7s\n" "$t" "$policy" "$a" "$b" "$(ratio "$a" "$b")"
  done
  stop_servers
done

# Disk bytes per key: 1M keys of 3-byte values (redis-benchmark's SET with
# -r), a SAVE on each, dump.rdb's size over the key count.
if want bytes; then
  start_servers false everysec
  for port in "$OURS" "$THEIRS"; do
    redis-benchmark -p "$port" -t set -n 2000000 -r 1000000 -c 50 -P 16 -q >/dev/null 2>&1
    redis-cli -p "$port" save >/dev/null
  done
  ko=$(redis-cli -p "$OURS" dbsize); kt=$(redis-cli -p "$THEIRS" dbsize)
  so=$(stat -c %s "$tmp/ours/dump.rdb"); st=$(stat -c %s "$tmp/theirs/dump.rdb")
  printf "dump.rdb bytes/key: ours %.2f (%s keys), redis %.2f (%s keys), ratio %s\n" \
    "$(awk -v a="$so" -v b="$ko" 'BEGIN{print a/b}')" "$ko" "$(awk -v a="$st" -v b="$kt" 'BEGIN{print a/b}')" "$kt" \
    "$(ratio "$so" "$st")"
  stop_servers
fi

want restart || want bgsave || exit 0

# NKEYS keys ("key:N" = "value:N") made by redis-server and saved; the
# agent gets a copy of the same dump.rdb.
rm -rf "$tmp/ours" "$tmp/theirs"; mkdir -p "$tmp/ours" "$tmp/theirs"
start_theirs false everysec; wait_ping "$THEIRS"
redis-cli -p "$THEIRS" debug populate "$NKEYS" >/dev/null
redis-cli -p "$THEIRS" save >/dev/null
stop_servers
cp "$tmp/theirs/dump.rdb" "$tmp/ours/dump.rdb"

# One timed start of each server with its data (appendonly as given): the
# seconds until the first PONG, and the key count then.
time_start() {  # ours|theirs appendonly
  local t0; t0=$(now)
  if [ "$1" = ours ]; then start_ours "$2" everysec; wait_pong "$OURS"; else start_theirs "$2" everysec; wait_pong "$THEIRS"; fi
  local secs; secs=$(since "$t0")
  local port=$OURS; [ "$1" = theirs ] && port=$THEIRS
  echo "$secs $(redis-cli -p "$port" dbsize)"
  stop_servers
}
restart_row() {  # label appendonly
  : >"$tmp/ro"; : >"$tmp/rt"
  for rep in $(seq "$REPS"); do
    if [ $((rep % 2)) = 1 ]; then
      time_start ours "$2" >>"$tmp/ro"; time_start theirs "$2" >>"$tmp/rt"
    else
      time_start theirs "$2" >>"$tmp/rt"; time_start ours "$2" >>"$tmp/ro"
    fi
  done
  local a b ka kb
  a=$(awk '{print $1}' "$tmp/ro" | median); b=$(awk '{print $1}' "$tmp/rt" | median)
  ka=$(tail -1 "$tmp/ro" | awk '{print $2}'); kb=$(tail -1 "$tmp/rt" | awk '{print $2}')
  printf "restart %-22s ours %6.2f s (%s keys)  redis %6.2f s (%s keys)  ours/redis %s (target <= 1.00)\n" \
    "$1" "$a" "$ka" "$b" "$kb" "$(ratio "$a" "$b")"
}

if want restart; then
  restart_row "dump.rdb" false
  # Each server turns its append-only file on (a rewrite writes the RDB
  # base), then starts from it.
  for who in ours theirs; do
    port=$OURS; [ "$who" = theirs ] && port=$THEIRS
    if [ "$who" = ours ]; then start_ours false everysec; else start_theirs false everysec; fi
    wait_pong "$port"
    redis-cli -p "$port" config set appendonly yes >/dev/null
    sleep 0.5
    until redis-cli -p "$port" info persistence | tr -d '\r' | grep -qx 'aof_rewrite_in_progress:0' &&
          redis-cli -p "$port" info persistence | tr -d '\r' | grep -qx 'aof_rewrite_scheduled:0'; do sleep 0.1; done
    stop_servers
  done
  restart_row "appendonlydir base" true
fi

if want bgsave; then
  # The PINGs run from BGSAVE's reply until INFO shows the save done.
  printf "%-24s %8s %8s %8s %8s %8s %10s %8s\n" "PING during BGSAVE (ms)" p50 p99 p99.9 max pings "BGSAVE ms" "save s"
  for who in ours theirs; do
    port=$OURS; [ "$who" = theirs ] && port=$THEIRS
    if [ "$who" = ours ]; then start_ours false everysec; else start_theirs false everysec; fi
    wait_pong "$port"
    sleep 1
    read -r _ p50 _ p99 _ p999 _ mx _ n _ bg _ secs < <(taskset -c "$CLIENT_CPUS" "$PROBE" bgsave "$port")
    printf "%-24s %8s %8s %8s %8s %8s %10s %8s  (target p99 < 5)\n" "$who, $NKEYS keys" "$p50" "$p99" "$p999" "$mx" "$n" "$bg" "$secs"
    stop_servers
  done
fi
