#!/usr/bin/env bash
# Benchmarks the job manager against Debian's redis-server in one run:
#  1. RPUSH -> "active" latency with blocking fetch (BLMOVE) against polling
#     (the same redis-server with BLMOVE switched off, so the workers poll
#     every 100 ms with LMOVE), and against the agent's own Redis server;
#  2. idle cost: the agent's CPU and the commands per second it sends;
#  3. throughput with the default five workers and the 1 s job: one agent
#     against three agents on one queue;
#  4. a no-op handler (/bin/true): jobs per second of one agent against
#     python-rq's worker with a no-op job on the same redis-server, and
#     RPUSH -> done;
#  5. pick-up with 100 topics and 5 idle workers (RPUSH -> id off its
#     queue), median and p99;
#  6. kestdb: 50 concurrent writers against one, durable records per second.
# Rounds alternate between the set-ups; medians of ROUNDS (default 3) rounds.
# Run from the repository root after `make build`. The machine is shared:
# expect noise, and read the ratios rather than the absolute figures.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
ROUNDS=${ROUNDS:-3}
SAMPLES=${SAMPLES:-20}
AGENT=$(realpath "$BUILD/cmd/vornagent/vornagent")
PROBE=$(realpath "$BUILD/bench/jobs_probe")
tmp=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null; rm -rf "$tmp"; }
trap cleanup EXIT

freeport() {  # a port nothing listens on, below Linux's ephemeral range (32768-60999)
  local p
  while :; do
    p=$((10000 + RANDOM % 20000))
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
}
waitport() { for _ in $(seq 200); do redis-cli -p "$1" ping >/dev/null 2>&1 && return 0; sleep 0.05; done; return 1; }
redis() {  # redis PORT [extra args]: a redis-server in the background
  local port=$1; shift
  redis-server --port "$port" --bind 127.0.0.1 --save '' --dir "$tmp" "$@" >"$tmp/redis-$port.log" 2>&1 &
  pids+=($!)
  waitport "$port" || { echo "redis-server on $port did not start:"; cat "$tmp/redis-$port.log"; return 1; }
}
agent() {  # agent NAME ARGS...: an agent in its own directory; prints its pid
  local dir="$tmp/$1"; shift
  mkdir -p "$dir"
  (cd "$dir" && exec "$AGENT" -webdav=false -ui=false "$@" >agent.out 2>agent.err) &
  local pid=$!; pids+=($pid)
  for _ in $(seq 200); do grep -q "Job manager started with" "$dir/agent.err" 2>/dev/null && break; sleep 0.05; done
  echo "$pid"
}
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
median() { sort -g | awk '{a[NR]=$1} END{print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }

full=$(freeport); redis "$full"
noblock=$(freeport); redis "$noblock" --rename-command BLMOVE ''
own=$(freeport)
a_block=$(agent block -redis=false -redisport "$(freeport)" -jobs-redis "redis://127.0.0.1:$full")
a_poll=$(agent poll -redis=false -redisport "$(freeport)" -jobs-redis "redis://127.0.0.1:$noblock")
a_own=$(agent own -redisport "$own" -redis-socket "$tmp/own.sock")
waitport "$own"
sleep 1

echo "== RPUSH -> active, $SAMPLES jobs per round on one topic, $ROUNDS rounds (ms)"
echo "   (active: the record says \"active\", after the worker's kestdb write and fdatasync;"
echo "    taken: the id has left the queue)"
for m in block poll own; do : >"$tmp/lat_$m"; : >"$tmp/take_$m"; done
for r in $(seq "$ROUNDS"); do
  for m in block poll own; do
    case $m in block) port=$full ;; poll) port=$noblock ;; own) port=$own ;; esac
    read -r med p90 max tmed tp90 tmax < <("$PROBE" latency "$port" "$SAMPLES" lat)
    echo "$med" >>"$tmp/lat_$m"; echo "$tmed" >>"$tmp/take_$m"
    printf '  round %d %-22s active median %7.2f p90 %7.2f max %7.2f | taken median %7.2f p90 %7.2f max %7.2f\n' "$r" \
      "$(case $m in block) echo 'blocking (BLMOVE)';; poll) echo 'polling (no BLMOVE)';; own) echo "agent's own server";; esac)" \
      "$med" "$p90" "$max" "$tmed" "$tp90" "$tmax"
  done
done
mb=$(median <"$tmp/lat_block"); mp=$(median <"$tmp/lat_poll"); mo=$(median <"$tmp/lat_own")
tb=$(median <"$tmp/take_block"); tp=$(median <"$tmp/take_poll"); to=$(median <"$tmp/take_own")
echo "  median of medians, active: blocking $mb ms, polling $mp ms, own server $mo ms;" \
     "polling/blocking $(awk -v a="$mp" -v b="$mb" 'BEGIN{printf "%.1f", a/b}')x"
echo "  median of medians, taken:  blocking $tb ms, polling $tp ms, own server $to ms;" \
     "polling/blocking $(awk -v a="$tp" -v b="$tb" 'BEGIN{printf "%.1f", a/b}')x"
grep -h "no BLMOVE\|taken with" "$tmp"/{block,poll,own}/agent.err | sed 's/^/  log: /'

echo "== idle, 5 s per round: agent CPU (% of a core) and commands per second it sends"
: >"$tmp/cpu_block"; : >"$tmp/cpu_poll"; : >"$tmp/cmd_block"; : >"$tmp/cmd_poll"
for r in $(seq "$ROUNDS"); do
  for m in block poll; do
    case $m in block) pid=$a_block; port=$full ;; poll) pid=$a_poll; port=$noblock ;; esac
    t0=$(ticks "$pid"); c0=$("$PROBE" commands "$port"); sleep 5
    t1=$(ticks "$pid"); c1=$("$PROBE" commands "$port")
    cpu=$(awk -v a="$t0" -v b="$t1" -v hz="$(getconf CLK_TCK)" 'BEGIN{printf "%.2f", (b-a)/hz/5*100}')
    cps=$(awk -v a="$c0" -v b="$c1" 'BEGIN{printf "%.1f", (b-a-2)/5}')  # less the two INFO calls
    echo "$cpu" >>"$tmp/cpu_$m"; echo "$cps" >>"$tmp/cmd_$m"
    printf '  round %d %-9s cpu %5s%%  commands/s %7s\n' "$r" "$m" "$cpu" "$cps"
  done
done
echo "  medians: blocking cpu $(median <"$tmp/cpu_block")% at $(median <"$tmp/cmd_block") commands/s;" \
     "polling cpu $(median <"$tmp/cpu_poll")% at $(median <"$tmp/cmd_poll") commands/s"
kill "$a_block" "$a_poll" "$a_own" 2>/dev/null || true
sleep 1.5

echo "== throughput, 5 workers per agent and the 1 s job, on one queue of redis-server"
: >"$tmp/rate1"; : >"$tmp/rate3"
for r in $(seq "$ROUNDS"); do
  for n in 1 3; do
    port=$(freeport); redis "$port"
    ap=()
    for i in $(seq "$n"); do ap+=("$(agent "rate$r-$n-$i" -redis=false -redisport "$(freeport)" -jobs-redis "redis://127.0.0.1:$port")"); done
    sleep 1.2  # every worker waiting
    rate=$("$PROBE" rate "$port" $((50 * n)) "rate")
    echo "$rate" >>"$tmp/rate$n"
    printf '  round %d %d agent(s): %6.2f jobs/s (%.2f per agent)\n' "$r" "$n" "$rate" "$(awk -v a="$rate" -v n="$n" 'BEGIN{print a/n}')"
    kill "${ap[@]}" 2>/dev/null || true
  done
done
r1=$(median <"$tmp/rate1"); r3=$(median <"$tmp/rate3")
echo "  medians: 1 agent $r1 jobs/s, 3 agents $r3 jobs/s; 3 agents / 1 agent $(awk -v a="$r3" -v b="$r1" 'BEGIN{printf "%.2f", a/b}')x"

JOBS=${JOBS:-300}
echo "== no-op handler (/bin/true) against python-rq's worker with a no-op job, $JOBS jobs per round"
cat >"$tmp/noop.py" <<'PY'
def noop():
    return None
PY
: >"$tmp/vorn_rate"; : >"$tmp/rq_rate"; : >"$tmp/done"
for r in $(seq "$ROUNDS"); do
  port=$(freeport); redis "$port"
  a=$(agent "noop$r" -redis=false -redisport "$(freeport)" -jobs-redis "redis://127.0.0.1:$port" \
      -jobs-handler "noop=/bin/true")
  sleep 0.5
  rate=$("$PROBE" rate "$port" "$JOBS" noop)
  read -r dmed dp90 dmax < <("$PROBE" done "$port" "$SAMPLES" noop)
  kill "$a" 2>/dev/null || true
  sleep 0.5
  redis-cli -p "$port" flushall >/dev/null
  # python-rq: enqueue the jobs, then one burst worker runs them all.
  rq=$(cd "$tmp" && /usr/bin/python3 - "$port" "$JOBS" <<'PY'
import sys, time, subprocess
from redis import Redis
from rq import Queue
from noop import noop
port, n = int(sys.argv[1]), int(sys.argv[2])
conn = Redis(port=port)
q = Queue('bench', connection=conn)
for _ in range(n):
    q.enqueue(noop)
t0 = time.time()
subprocess.run(['/usr/bin/rq', 'worker', '--burst', '--url', 'redis://127.0.0.1:%d' % port, '-q', 'bench'],
               check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
print('%.3f' % (n / (time.time() - t0)))
PY
)
  echo "$rate" >>"$tmp/vorn_rate"; echo "$rq" >>"$tmp/rq_rate"; echo "$dmed" >>"$tmp/done"
  printf '  round %d: agent %8.1f jobs/s  python-rq %7.1f jobs/s  ratio %5.1fx | RPUSH->done median %.2f p90 %.2f max %.2f ms\n' \
    "$r" "$rate" "$rq" "$(awk -v a="$rate" -v b="$rq" 'BEGIN{print a/b}')" "$dmed" "$dp90" "$dmax"
done
vr=$(median <"$tmp/vorn_rate"); qr=$(median <"$tmp/rq_rate")
echo "  medians: agent $vr jobs/s, python-rq $qr jobs/s, ratio $(awk -v a="$vr" -v b="$qr" 'BEGIN{printf "%.1f", a/b}')x;" \
     "RPUSH->done median $(median <"$tmp/done") ms"

echo "== pick-up with 100 topics and 5 idle workers (RPUSH -> off its queue), $((SAMPLES * 5)) jobs per round (ms)"
: >"$tmp/spread50"; : >"$tmp/spread99"
for r in $(seq "$ROUNDS"); do
  port=$(freeport); redis "$port"
  a=$(JOBS_HANDLERS="$(for i in $(seq 0 99); do printf 't%d=/bin/true;' "$i"; done)" \
      agent "spread$r" -redis=false -redisport "$(freeport)" -jobs-redis "redis://127.0.0.1:$port")
  sleep 0.5
  read -r smed sp99 smax < <("$PROBE" spread "$port" $((SAMPLES * 5)) 100)
  kill "$a" 2>/dev/null || true
  echo "$smed" >>"$tmp/spread50"; echo "$sp99" >>"$tmp/spread99"
  printf '  round %d: median %.2f p99 %.2f max %.2f\n' "$r" "$smed" "$sp99" "$smax"
done
echo "  medians: median $(median <"$tmp/spread50") ms, p99 $(median <"$tmp/spread99") ms"

echo "== kestdb: 50 concurrent writers against one (group commit)"
"$(realpath "$BUILD/bench/kestdb_bench")" -dir "$tmp" -n 2000 -rounds "$ROUNDS" -writers 50 | grep -E "writer|group commit"
