#!/usr/bin/env bash
# The agent's Redis server against Debian's redis-server with the same
# persistence settings, in the same run: SET and LPUSH at 50 clients,
# pipeline 16, with appendfsync everysec and always (the append-only file
# on, no save rules); then the bytes of dump.rdb per key for 1M keys. Each
# server runs pinned to the same cores (SERVER_CPUS), redis-benchmark to
# others (CLIENT_CPUS); rows are medians of REPS runs, the servers taking
# turns. Run from the repository root after `make build`:
#   bash bench/redis_persist_bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
AGENT=$BUILD/cmd/vornagent/vornagent
REPS=${REPS:-3}
N=${N:-1000000}
SERVER_CPUS=${SERVER_CPUS:-2-5}
CLIENT_CPUS=${CLIENT_CPUS:-8-11}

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
start_servers() {  # appendonly appendfsync
  rm -rf "$tmp/ours" "$tmp/theirs"; mkdir -p "$tmp/ours" "$tmp/theirs"
  taskset -c "$SERVER_CPUS" "$AGENT" -webdav=false -ui=false -jobs=false -redisport "$OURS" \
    -redis-socket "$tmp/ours.sock" -redis-dir "$tmp/ours" -redis-appendonly="$1" \
    -redis-appendfsync "$2" -redis-save= >"$tmp/agent.out" 2>"$tmp/agent.err" &
  apid=$!
  local yn=no; [ "$1" = true ] && yn=yes
  taskset -c "$SERVER_CPUS" redis-server --port "$THEIRS" --save '' --appendonly "$yn" \
    --appendfsync "$2" --dir "$tmp/theirs" --daemonize no >"$tmp/redis.log" 2>&1 &
  rpid=$!
  wait_ping "$OURS"; wait_ping "$THEIRS"
}
bench_once() {  # port tests
  taskset -c "$CLIENT_CPUS" redis-benchmark -p "$1" -t "$2" -c 50 -P 16 -n "$N" -r 1000000 --threads 4 -q --csv 2>/dev/null |
    tr -d '"' | awk -F, '$1!="test" {gsub(/ /,"_",$1); print $1, $2}'
}
median() { sort -n | awk '{v[NR]=$1} END{ if (NR) print v[int((NR+1)/2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN{ if (b > 0) printf "%.2f", a/b; else print "-" }'; }

printf "%-8s %-10s %12s %12s %7s\n" test appendfsync ours redis ratio
for policy in everysec always; do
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
# Restart with those keys: the agent loads dump.rdb (no append-only file),
# redis-server too; the time until PING answers.
stop_servers
for who in ours theirs; do
  port=$OURS; [ "$who" = theirs ] && port=$THEIRS
  t0=$(date +%s.%N)
  if [ "$who" = ours ]; then
    taskset -c "$SERVER_CPUS" "$AGENT" -webdav=false -ui=false -jobs=false -redisport "$OURS" \
      -redis-socket "$tmp/ours.sock" -redis-dir "$tmp/ours" -redis-appendonly=false -redis-save= \
      >"$tmp/agent.out" 2>"$tmp/agent.err" &
    apid=$!
  else
    taskset -c "$SERVER_CPUS" redis-server --port "$THEIRS" --save '' --appendonly no --dir "$tmp/theirs" \
      --daemonize no >"$tmp/redis.log" 2>&1 &
    rpid=$!
  fi
  until [ "$(redis-cli -p "$port" ping 2>/dev/null)" = PONG ]; do sleep 0.01; done
  t1=$(date +%s.%N)
  printf "restart with %s keys, %s: %.2f s\n" "$(redis-cli -p "$port" dbsize)" "$who" "$(awk -v a="$t0" -v b="$t1" 'BEGIN{print b-a}')"
done
