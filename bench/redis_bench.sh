#!/usr/bin/env bash
# Benchmarks the agent's Redis-compatible server against Debian's
# redis-server in the same run, and prints each figure with the ratio
# ours/theirs. Throughput rows are medians of REPS runs (default 3), the two
# servers taking turns (which one goes first alternates). Run from the
# repository root after `make build`:
#   bash bench/redis_bench.sh            # everything (about half an hour)
#   QUICK=1 bash bench/redis_bench.sh    # throughput rows only, fewer requests
#   ONLY=writes bash bench/redis_bench.sh   # one section: rows, tail, writes,
#                                           # values, iothreads, clients, memory,
#                                           # probes, types
#   ONLY=tail bash bench/redis_bench.sh     # p99 of GET c50 P16, HSET and MSET
#                                           # c50 P64 (a few minutes)
#   ONLY=types ROWS=ZADD,EVALSHA SCALE=0.5 bash bench/redis_bench.sh
#       # some rows of the clients or types section (labels as printed;
#       # MEMORY: the types section's bytes per member)
# Both servers run on the cores SERVER_CPUS (default 0-3) and redis-benchmark
# on CLIENT_CPUS (default 8-11), so neither server gets more cores than the
# other and the load generator takes none of theirs.
# The machine is usually shared: read the ratios, not the absolute figures.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
AGENT=$BUILD/cmd/vornagent/vornagent
PROBE=$BUILD/bench/redis_probe
REPS=${REPS:-3}
SCALE=${SCALE:-1}   # multiplies every request count
[ -n "${QUICK:-}" ] && SCALE=0.2
# redis-benchmark threads for the multi-client runs (it reports in steps of
# 250 ms when threaded, hence the large request counts).
THREADS=${THREADS:-4}
ONLY=${ONLY:-}
ROWS=${ROWS:-}
SERVER_CPUS=${SERVER_CPUS:-0-3}
CLIENT_CPUS=${CLIENT_CPUS:-8-11}
TESTS=set,get,incr,lpush,lpop,hset,lrange_100

free_port() {  # a port nothing listens on
  while :; do
    p=$((20000 + RANDOM % 30000))
    (exec 3<>/dev/tcp/127.0.0.1/$p) 2>/dev/null || { echo "$p"; return; }
  done
}
OURS=$(free_port); THEIRS=$(free_port)
tmp=$(mktemp -d)
apid=; rpid=
cleanup() { stop_servers; rm -rf "$tmp"; }
trap cleanup EXIT

wait_ping() { for _ in $(seq 200); do redis-cli -p "$1" ping >/dev/null 2>&1 && return; sleep 0.05; done; }
start_servers() {  # extra redis-server arguments
  # Nothing kept on disk, as the redis-server beside it (bench/redis_persist_bench.sh
  # compares the two with persistence on).
  taskset -c "$SERVER_CPUS" "$AGENT" -webdav=false -ui=false -jobs=false -redisport "$OURS" -redis-socket "$tmp/ours.sock" \
    -redis-dir= >"$tmp/agent.out" 2>"$tmp/agent.err" &
  apid=$!
  taskset -c "$SERVER_CPUS" redis-server --port "$THEIRS" --save '' --appendonly no --daemonize no --maxclients 20000 \
    --unixsocket "$tmp/r.sock" "$@" >"$tmp/redis.log" 2>&1 &
  rpid=$!
  wait_ping "$OURS"; wait_ping "$THEIRS"
  # A server that did not come up would leave redis-benchmark retrying for ever.
  redis-cli -p "$OURS" ping >/dev/null 2>&1 || { echo "the agent did not start:"; tail -5 "$tmp/agent.err"; exit 1; }
  redis-cli -p "$THEIRS" ping >/dev/null 2>&1 || { echo "redis-server did not start:"; tail -5 "$tmp/redis.log"; exit 1; }
}
stop_servers() {
  [ -n "$apid$rpid" ] || return 0
  kill $apid $rpid 2>/dev/null || true
  wait $apid $rpid 2>/dev/null || true
  apid=; rpid=
}
want() { [ -z "$ONLY" ] || [ "$ONLY" = "$1" ]; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN{ if (b > 0) printf "%.2f", a/b; else print "-" }'; }
count() { awk -v n="$1" -v s="$SCALE" 'BEGIN{ printf "%d", n*s }'; }

# One redis-benchmark run: port tests clients pipeline requests threads
# [extra args] -> "TEST rps" lines.
bench_once() {
  local port=$1 tests=$2 c=$3 p=$4 n=$5 threads=$6; shift 6
  taskset -c "$CLIENT_CPUS" redis-benchmark -p "$port" -t "$tests" -c "$c" -P "$p" -n "$n" --threads "$threads" -q --csv "$@" 2>/dev/null |
    tr -d '"' | awk -F, '$1!="test" {gsub(/ /,"_",$1); print $1, $2}'
}
median() { sort -n | awk '{v[NR]=$1} END{ if (NR) print v[int((NR+1)/2)] }'; }

# A table row group: label tests clients pipeline requests threads [extra].
# Runs both servers REPS times, taking turns, and prints the medians.
rows() {
  local label=$1 tests=$2 c=$3 p=$4 n=$5 threads=$6; shift 6
  : >"$tmp/o"; : >"$tmp/t"
  for rep in $(seq "$REPS"); do
    if [ $((rep % 2)) = 1 ]; then
      bench_once "$OURS" "$tests" "$c" "$p" "$n" "$threads" "$@" >>"$tmp/o"
      bench_once "$THEIRS" "$tests" "$c" "$p" "$n" "$threads" "$@" >>"$tmp/t"
    else
      bench_once "$THEIRS" "$tests" "$c" "$p" "$n" "$threads" "$@" >>"$tmp/t"
      bench_once "$OURS" "$tests" "$c" "$p" "$n" "$threads" "$@" >>"$tmp/o"
    fi
  done
  for t in $(awk '{print $1}' "$tmp/o" | awk '!seen[$0]++'); do
    case "$t" in LPUSH_\(needed*) continue ;; esac
    a=$(awk -v t="$t" '$1==t {print $2}' "$tmp/o" | median)
    b=$(awk -v t="$t" '$1==t {print $2}' "$tmp/t" | median)
    printf "%-14s %-16s %12.0f %12.0f %7s\n" "$t" "$label" "$a" "$b" "$(ratio "$a" "$b")"
  done
}
header() { printf "%-14s %-16s %12s %12s %7s\n" test load ours redis ratio; }

if want rows; then
  echo "== throughput (requests/s), medians of $REPS, redis-benchmark --threads $THREADS beyond one client =="
  header
  start_servers
  rows "c1/P1" "$TESTS" 1 1 "$(count 20000)" 1
  rows "c50/P1" "$TESTS" 50 1 "$(count 500000)" "$THREADS"
  rows "c50/P16" "$TESTS" 50 16 "$(count 2000000)" "$THREADS"
  rows "c50/P64" "$TESTS" 50 64 "$(count 4000000)" "$THREADS"
  rows "c500/P1" "$TESTS" 500 1 "$(count 500000)" "$THREADS"
  stop_servers
fi

# ---- Tail latency (section "tail"): requests/s and p99 (ms) of each
# server, medians of REPS runs taking turns.
# One run: port test clients pipeline requests -> "rps p99"
tail_once() {
  local port=$1 t=$2 c=$3 p=$4 n=$5
  taskset -c "$CLIENT_CPUS" redis-benchmark -p "$port" -t "$t" -c "$c" -P "$p" -n "$n" \
    --threads "$THREADS" -q --csv 2>/dev/null |
    tr -d '"' | awk -F, '$1!="test" {print $2, $7}'
}
tail_row() {  # test clients pipeline requests
  local t=$1 c=$2 p=$3 n=$4
  : >"$tmp/o"; : >"$tmp/t"
  for rep in $(seq "$REPS"); do
    if [ $((rep % 2)) = 1 ]; then
      tail_once "$OURS" "$t" "$c" "$p" "$n" >>"$tmp/o"; tail_once "$THEIRS" "$t" "$c" "$p" "$n" >>"$tmp/t"
    else
      tail_once "$THEIRS" "$t" "$c" "$p" "$n" >>"$tmp/t"; tail_once "$OURS" "$t" "$c" "$p" "$n" >>"$tmp/o"
    fi
  done
  local ar ap br bp
  ar=$(awk '{print $1}' "$tmp/o" | median); ap=$(awk '{print $2}' "$tmp/o" | median)
  br=$(awk '{print $1}' "$tmp/t" | median); bp=$(awk '{print $2}' "$tmp/t" | median)
  printf "%-6s %-9s %10.0f %10.0f %7s %9.3f %9.3f %7s\n" "$t" "c$c/P$p" "$ar" "$br" \
    "$(ratio "$ar" "$br")" "$ap" "$bp" "$(ratio "$ap" "$bp")"
}
if want tail; then
  echo
  echo "== tail latency: requests/s and p99 (ms), medians of $REPS, redis-benchmark --threads $THREADS =="
  printf "%-6s %-9s %10s %10s %7s %9s %9s %7s\n" test load ours redis ratio "p99 ours" "p99 redis" ratio
  start_servers
  tail_row get 50 16 "$(count 2000000)"
  tail_row set 50 16 "$(count 2000000)"
  tail_row hset 50 64 "$(count 4000000)"
  tail_row mset 50 64 "$(count 1000000)"
  stop_servers
fi

if want writes; then
  echo
  echo "== writes over 1,000,000 random keys =="
  header
  start_servers
  rows "c50/P16/r1M" incr,set 50 16 "$(count 2000000)" "$THREADS" -r 1000000
  rows "c50/P64/r1M" incr 50 64 "$(count 4000000)" "$THREADS" -r 1000000
  stop_servers
fi

if want values; then
  echo
  echo "== larger values =="
  header
  start_servers
  rows "c50/P16/1KiB" set,get 50 16 "$(count 2000000)" "$THREADS" -d 1024
  rows "c50/P1/64KiB" set,get 50 1 "$(count 200000)" "$THREADS" -d 65536
  stop_servers
fi

if want iothreads; then
  echo
  echo "== against redis-server --io-threads 4 --io-threads-do-reads yes, c200 P1, redis-benchmark --threads 8 =="
  header
  start_servers --io-threads 4 --io-threads-do-reads yes
  rows "c200/P1" set,get,incr 200 1 "$(count 1000000)" 8
  stop_servers
fi

# ---- Commands of everyday clients: MSET and MGET of 10 keys, INCRBY, and
# BLPOP/LPUSH pairs, at c50 P16 (section "clients").
# One run of a command line: port clients pipeline requests threads command... -> rps
custom_once() {
  local port=$1 c=$2 p=$3 n=$4 threads=$5; shift 5
  taskset -c "$CLIENT_CPUS" redis-benchmark -p "$port" -c "$c" -P "$p" -n "$n" --threads "$threads" \
    -r 100000 -q --csv "$@" \
    2>/dev/null | tr -d '"' | awk -F, '$1!="test" {v=$2} END{print v}'
}
# BLPOP/LPUSH pairs: 25 clients pop (BLPOP, blocking while the list is
# empty) while 25 others push onto the same list; the figure is pops per
# second, each one a pushed element taken.
pairs_once() {
  local port=$1 n=$2
  custom_once "$port" 25 16 "$n" 2 BLPOP bench:queue 10 >"$tmp/pops" &
  local pop=$!
  custom_once "$port" 25 16 "$n" 2 LPUSH bench:queue x >/dev/null
  wait $pop
  cat "$tmp/pops"
}
# label function args...: REPS runs of function PORT args per server,
# taking turns, medians.
row_wanted() { [ -z "$ROWS" ] || [[ ",$ROWS," == *",$1,"* ]]; }
custom_row() {
  local label=$1 fn=$2; shift 2
  row_wanted "$label" || return 0
  : >"$tmp/o"; : >"$tmp/t"
  for rep in $(seq "$REPS"); do
    if [ $((rep % 2)) = 1 ]; then
      "$fn" "$OURS" "$@" >>"$tmp/o"; "$fn" "$THEIRS" "$@" >>"$tmp/t"
    else
      "$fn" "$THEIRS" "$@" >>"$tmp/t"; "$fn" "$OURS" "$@" >>"$tmp/o"
    fi
  done
  a=$(median <"$tmp/o"); b=$(median <"$tmp/t")
  printf "%-14s %-16s %12.0f %12.0f %7s\n" "$label" "c50/P16" "$a" "$b" "$(ratio "$a" "$b")"
}
mset10() { local port=$1; shift; custom_once "$port" 50 16 "$@" MSET \
  k:__rand_int__ v k:__rand_int__ v k:__rand_int__ v k:__rand_int__ v k:__rand_int__ v \
  k:__rand_int__ v k:__rand_int__ v k:__rand_int__ v k:__rand_int__ v k:__rand_int__ v; }
mget10() { local port=$1; shift; custom_once "$port" 50 16 "$@" MGET \
  k:__rand_int__ k:__rand_int__ k:__rand_int__ k:__rand_int__ k:__rand_int__ \
  k:__rand_int__ k:__rand_int__ k:__rand_int__ k:__rand_int__ k:__rand_int__; }
incrby() { local port=$1; shift; custom_once "$port" 50 16 "$@" INCRBY c:__rand_int__ 7; }

if want clients; then
  echo
  echo "== everyday client commands (requests/s; MSET/MGET of 10 keys over 100,000; BLPOP/LPUSH pairs/s) =="
  header
  start_servers
  custom_row MSET_10 mset10 "$(count 1000000)" "$THREADS"
  custom_row MGET_10 mget10 "$(count 2000000)" "$THREADS"
  custom_row INCRBY incrby "$(count 2000000)" "$THREADS"
  custom_row BLPOP/LPUSH pairs_once "$(count 1000000)"
  stop_servers
fi
# ---- The kinds beyond strings, hashes and lists (section "types"), c50 P16:
# SADD and SISMEMBER on one set, ZADD, ZRANGEBYSCORE and ZPOPMIN on one
# sorted set (members drawn from 100,000), PUBLISH to 50 subscribers, XADD
# with trimming, EVALSHA of a one-call script; then RSS per member of a set
# and a sorted set of about 1,000,000 members (1,000,000 draws from a range
# of 2*10^9, so nearly all distinct; the figure divides by the real count).
one() { local port=$1 n=$2; shift 2; custom_once "$port" 50 16 "$n" "$THREADS" "$@"; }
sadd() { one "$1" "$2" SADD bench:set m:__rand_int__; }
sismember() { one "$1" "$2" SISMEMBER bench:set m:__rand_int__; }
zadd() { one "$1" "$2" ZADD bench:z __rand_int__ m:__rand_int__; }
zrangebyscore() { one "$1" "$2" ZRANGEBYSCORE bench:z __rand_int__ +inf LIMIT 0 10; }
# Filled first with twice as many members as there are pops, drawn from a
# range wide enough that they are distinct, so that every pop takes one.
zpopmin() {
  taskset -c "$CLIENT_CPUS" redis-benchmark -p "$1" -c 50 -P 16 -n $(($2 * 2)) --threads "$THREADS" \
    -r 2000000000 -q ZADD bench:p __rand_int__ m:__rand_int__ >/dev/null 2>&1
  one "$1" "$2" ZPOPMIN bench:p
}
xadd() { one "$1" "$2" XADD bench:x MAXLEN '~' 10000 '*' f v; }
evalsha() {
  local sha; sha=$(redis-cli -p "$1" SCRIPT LOAD "return redis.call('incr', KEYS[1])")
  one "$1" "$2" EVALSHA "$sha" 1 e:__rand_int__
}
publish50() {
  local subs=() i
  for i in $(seq 50); do redis-cli -p "$1" SUBSCRIBE bench:ch >/dev/null & subs+=($!); done
  sleep 0.5
  one "$1" "$2" PUBLISH bench:ch hello
  kill "${subs[@]}" 2>/dev/null || true
  wait "${subs[@]}" 2>/dev/null || true
}

if want types; then
  echo
  echo "== sets, sorted sets, pub/sub, streams, scripts (requests/s) =="
  header
  start_servers
  custom_row SADD sadd "$(count 2000000)"
  custom_row SISMEMBER sismember "$(count 2000000)"
  custom_row ZADD zadd "$(count 2000000)"
  custom_row ZRANGEBYSCORE zrangebyscore "$(count 1000000)"
  custom_row ZPOPMIN zpopmin "$(count 1000000)"
  custom_row PUBLISH_50 publish50 "$(count 500000)"
  custom_row XADD xadd "$(count 2000000)"
  custom_row EVALSHA evalsha "$(count 2000000)"
  stop_servers
fi
if want types && row_wanted MEMORY; then
  echo
  echo "== memory: RSS growth per member of one set / sorted set of 1,000,000 members =="
  for kind in set zset; do
    start_servers
    a0=$(awk '/VmRSS/ {print $2}' "/proc/$apid/status"); r0=$(awk '/VmRSS/ {print $2}' "/proc/$rpid/status")
    for port in "$OURS" "$THEIRS"; do
      if [ "$kind" = set ]; then
        taskset -c "$CLIENT_CPUS" redis-benchmark -p "$port" -c 50 -P 64 -n 1000000 -r 2000000000 -q SADD big m:__rand_int__ >/dev/null 2>&1
      else
        taskset -c "$CLIENT_CPUS" redis-benchmark -p "$port" -c 50 -P 64 -n 1000000 -r 2000000000 -q ZADD big __rand_int__ m:__rand_int__ >/dev/null 2>&1
      fi
    done
    sleep 1
    a1=$(awk '/VmRSS/ {print $2}' "/proc/$apid/status"); r1=$(awk '/VmRSS/ {print $2}' "/proc/$rpid/status")
    card=$([ "$kind" = set ] && echo SCARD || echo ZCARD)
    na=$(redis-cli -p "$OURS" "$card" big); nr=$(redis-cli -p "$THEIRS" "$card" big)
    ab=$(( (a1 - a0) * 1024 / na )); rb=$(( (r1 - r0) * 1024 / nr ))
    printf "%s bytes/member: ours %d (%d members), redis %d (%d members), ratio %s\n" \
      "$kind" "$ab" "$na" "$rb" "$nr" "$(ratio "$ab" "$rb")"
    stop_servers
  done
fi
[ -n "${QUICK:-}" ] && exit 0

rss() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }

if want memory; then
  echo
  echo "== memory: RSS growth per key after 1,000,000 SETs of key:<12 digits> = xxx =="
  start_servers
  a0=$(rss "$apid"); r0=$(rss "$rpid")
  "$PROBE" load "$OURS" 1000000 >/dev/null
  "$PROBE" load "$THEIRS" 1000000 >/dev/null
  sleep 1
  a1=$(rss "$apid"); r1=$(rss "$rpid")
  ab=$(( (a1 - a0) * 1024 / 1000000 )); rb=$(( (r1 - r0) * 1024 / 1000000 ))
  printf "bytes/key: ours %d, redis %d, ratio %s\n" "$ab" "$rb" "$(ratio "$ab" "$rb")"

  echo
  echo "== idle CPU with 1,000,000 keys (10 s; clock ticks of user + system) =="
  ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
  ta0=$(ticks "$apid"); tr0=$(ticks "$rpid"); sleep 10
  ta=$(( $(ticks "$apid") - ta0 )); tr=$(( $(ticks "$rpid") - tr0 ))
  hz=$(getconf CLK_TCK)
  printf "ours %.2f%% of a core, redis %.2f%%\n" "$(awk -v t="$ta" -v h="$hz" 'BEGIN{print t*100/(10*h)}')" \
    "$(awk -v t="$tr" -v h="$hz" 'BEGIN{print t*100/(10*h)}')"

  echo
  echo "== keyspace walks with 1,000,000 keys =="
  echo "KEYS key:00000000001* : ours $("$PROBE" keys "$OURS" 'key:00000000001*') | redis $("$PROBE" keys "$THEIRS" 'key:00000000001*')"
  echo "SCAN COUNT 1000 full  : ours $("$PROBE" scan "$OURS" 1000) | redis $("$PROBE" scan "$THEIRS" 1000)"
  echo "GET pause, no expiring key : ours $("$PROBE" pause "$OURS" 3) | redis $("$PROBE" pause "$THEIRS" 3)"
  redis-cli -p "$OURS" set exp:1 v EX 100000 >/dev/null
  redis-cli -p "$THEIRS" set exp:1 v EX 100000 >/dev/null
  echo "GET pause, one expiring key: ours $("$PROBE" pause "$OURS" 3) | redis $("$PROBE" pause "$THEIRS" 3)"
  stop_servers
fi

if want probes; then
  echo
  echo "== memory probes (RSS growth while the clients are connected / after they left, MB) =="
  echo "bigbulk: 8 clients declare \$536870912 and send 65 MiB; argheaders: 200 clients send *1048576;"
  echo "trickle: one 1,048,576-argument request in 1,000 pieces (server CPU, other client's PING p99);"
  echo "idle: 10,000 connections after one PING; flood: one packet of 170,000 'get k' of a 4 KiB value"
  for p in bigbulk argheaders trickle idle flood; do
    start_servers  # fresh servers for every probe
    a=$("$PROBE" mem "$OURS" "$apid" "$p"); b=$("$PROBE" mem "$THEIRS" "$rpid" "$p")
    echo "ours : $a"
    echo "redis: $b"
    stop_servers
  done
fi
