#!/usr/bin/env bash
# Benchmarks the web console (template reloading on, as shipped) in both data
# modes against Debian's nginx serving a static copy of the same pages, in
# the same run: wrk at 64 connections, every row run REPS times taking turns
# (ours, nginx, ours, ...), medians of requests/s, p50 and p99 printed with
# ours/nginx. Live mode reads a job history of 100,000 records (written in
# kestdb's data-file format before the start) and a redis-server of its own.
# Run from the repository root after `make build`:
#   bash bench/ui_bench.sh                      # 64 connections, 3 s per run, 3 runs
#   CONNS=256 DURATION=5 REPS=5 bash bench/ui_bench.sh
#   ONLY='static|live /jobs$' bash bench/ui_bench.sh   # only rows whose "mode page" matches
#   CPUS=0-3 LOAD_CPUS=4-7 bash bench/ui_bench.sh     # the cores of both servers, and of wrk
# Both servers run on the same cores (CPUS, nginx with one worker per core);
# wrk runs on others (LOAD_CPUS).
# Each row also shows the CPU time the server spent per request (user +
# system, from /proc, all of nginx's workers), which a busy machine disturbs
# less than the latencies.
# Targets: p99 under 5 ms for every page in both modes at 64 connections;
# /static at least 0.8x nginx; /jobs (live, 100,000 records) under 20 ms p99.
# The machine may be shared: say so next to any figure quoted.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
AGENT=$(realpath "$BUILD/cmd/vornagent/vornagent")
CONNS=${CONNS:-64}
THREADS=${THREADS:-4}
DURATION=${DURATION:-3}
REPS=${REPS:-3}
RECORDS=${RECORDS:-100000}
CPUS=${CPUS:-0-3}
LOAD_CPUS=${LOAD_CPUS:-4-7}
# How many cores CPUS names ("0-3,6" is 5).
ncpus() { local n=0 part; IFS=, read -ra parts <<<"$1"; for part in "${parts[@]}"; do
  if [[ $part == *-* ]]; then n=$((n + ${part#*-} - ${part%-*} + 1)); else n=$((n + 1)); fi; done; echo "$n"; }
for tool in wrk nginx redis-server curl taskset; do
  command -v $tool >/dev/null || { echo "$tool is not installed (make bench installs the peers)"; exit 1; }
done

free_port() {
  while :; do
    p=$((20000 + RANDOM % 12000))  # below the ephemeral range, where clients bind
    (exec 3<>/dev/tcp/127.0.0.1/$p) 2>/dev/null || { echo "$p"; return; }
  done
}
wait_port() { for _ in $(seq 400); do (exec 3<>/dev/tcp/127.0.0.1/$1) 2>/dev/null && return; sleep 0.05; done; echo "nothing on $1"; cat "$tmp"/*.err "$tmp"/*.log 2>/dev/null | tail -20; exit 1; }

SAMPLE=$(free_port); LIVE=$(free_port); NGINX=$(free_port); REDIS=$(free_port)
tmp=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$tmp"; }
trap cleanup EXIT

# ---- the live agent's working directory: the views, and a history of RECORDS jobs
mkdir -p "$tmp/live/pkg/servers" "$tmp/live/data/kestdb"
ln -s "$PWD/pkg/servers/ui" "$tmp/live/pkg/servers/ui"
/usr/bin/python3 - "$tmp/live/data/kestdb/0.db" "$RECORDS" <<'EOF'
import struct, sys, zlib
path, n = sys.argv[1], int(sys.argv[2])
with open(path, "wb") as f:
    f.write(b"\0")  # the data file's lead byte
    for i in range(1, n + 1):
        topic = ("email", "sync", "backup")[i % 3]
        status = "error" if i % 97 == 0 else "done"
        data = ('{"jobid":%d,"topic":"%s","params":"{\\"type\\":\\"vornscript\\"}","status":"%s",'
                '"time_scheduled":1766390000,"time_start":1766390001,"time_end":1766390002,'
                '"error":"%s","result":"Job %d processed successfully"}'
                % (i, topic, status, "failed" if status == "error" else "", i)).encode()
        # length u16 LE, CRC-32 u32 LE, previous location (6 zero bytes), data
        f.write(struct.pack("<HI", len(data), zlib.crc32(data)) + b"\0" * 6 + data)
EOF

redis-server --port "$REDIS" --bind 127.0.0.1 --save "" --appendonly no >"$tmp/redis.log" 2>&1 &
pids+=($!)
wait_port "$REDIS"
for i in $(seq 1 20); do
  redis-cli -p "$REDIS" set "vornjobs:email:$((RECORDS + i))" "{\"jobid\":$((RECORDS + i)),\"topic\":\"email\",\"status\":\"new\"}" >/dev/null
done

start_agent() {  # port data workdir
  (cd "$3" && exec env -u UI_USERNAME -u UI_PASSWORD -u UI_PORT -u UI_DATA taskset -c "$CPUS" \
    "$AGENT" -redis=false -webdav=false -jobs=false -redisport "$REDIS" -uiport "$1" -ui-data="$2" \
    >"$tmp/agent-$2.out" 2>"$tmp/agent-$2.err") &
  pids+=($!)
  agent_pid[$2]=$!
}
declare -A agent_pid
start_agent "$SAMPLE" sample "$PWD"
start_agent "$LIVE" live "$tmp/live"
wait_port "$SAMPLE"; wait_port "$LIVE"

# ---- nginx over a static copy of the same pages
mkdir -p "$tmp/www/static" "$tmp/nginx"
cp -r pkg/servers/ui/static/. "$tmp/www/static/"
ROWS=(
  "sample / $SAMPLE /"
  "sample /jobs $SAMPLE /jobs"
  "sample /jobs/3 $SAMPLE /jobs/3"
  "sample /processes $SAMPLE /processes"
  "sample /login $SAMPLE /login"
  "sample /rpcui $SAMPLE /rpcui"
  "sample /api/stats $SAMPLE /api/stats"
  "sample /static/app.css $SAMPLE /static/app.css"
  "live / $LIVE /"
  "live /jobs $LIVE /jobs"
  "live /jobs?page=1000 $LIVE /jobs?page=1000"
  "live /jobs?topic=sync $LIVE /jobs?topic=sync"
  "live /jobs/50000 $LIVE /jobs/50000"
  "live /processes $LIVE /processes"
  "live /api/stats $LIVE /api/stats"
)
if [ -n "${ONLY:-}" ]; then  # rows whose "mode page" matches the extended regex ONLY
  kept=()
  for row in "${ROWS[@]}"; do
    read -r mode name _ <<<"$row"
    [[ "$mode $name" =~ $ONLY ]] && kept+=("$row")
  done
  ROWS=("${kept[@]}")
fi
# nginx's path for row i's page: static files keep theirs, pages are saved
# as page<i>.html.
copy_of() { case $2 in /static/*) echo "$2" ;; *) echo "/page$1.html" ;; esac; }
i=0
for row in "${ROWS[@]}"; do
  read -r mode name port path <<<"$row"
  i=$((i + 1))
  case $path in /static/*) continue ;; esac
  curl -sf -o "$tmp/www$(copy_of "$i" "$path")" "http://127.0.0.1:$port$path" || { echo "$mode $path does not answer 200"; exit 1; }
done
# nginx's workers run as nobody when the bench runs as root: they must reach
# the copy through the temporary directory.
chmod 755 "$tmp"
chmod -R a+rX "$tmp/www"
cat >"$tmp/nginx/nginx.conf" <<EOF
worker_processes $(ncpus "$CPUS");
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log;
events { worker_connections 4096; }
http {
  include /etc/nginx/mime.types;
  access_log off;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  sendfile on;
  keepalive_requests 1000000;
  server { listen 127.0.0.1:$NGINX; root $tmp/www; }
}
EOF
taskset -c "$CPUS" nginx -c "$tmp/nginx/nginx.conf" -p "$tmp/nginx" -g 'daemon off;' 2>"$tmp/nginx/stderr" &
pids+=($!)
nginx_pid=$!
wait_port "$NGINX"
# The baseline must serve the same bytes: a 403 or 404 from nginx is fast
# and would make every ratio meaningless.
i=0
for row in "${ROWS[@]}"; do
  read -r mode name port path <<<"$row"
  i=$((i + 1))
  theirs=$(copy_of "$i" "$path")
  ours=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' "http://127.0.0.1:$port$path")
  base=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' "http://127.0.0.1:$NGINX$theirs")
  [ "${base%% *}" = 200 ] || { echo "nginx answers $base for $theirs (the copy of $mode $path)"; exit 1; }
  echo "$mode $path: ours ${ours#* } bytes, nginx ${base#* } bytes"
done
nginx_pids="$nginx_pid $(pgrep -P "$nginx_pid" | tr '\n' ' ')"
HZ=$(getconf CLK_TCK)

# CPU time (user + system, clock ticks) of the server's processes.
ticks() { for p in "$@"; do awk '{print $14 + $15}' "/proc/$p/stat"; done | awk '{t += $1} END {print t}'; }
measure() {  # url pids... -> "req/s p50ms p99ms cpu_us_per_request"
  local url=$1; shift
  local before after
  before=$(ticks "$@")
  taskset -c "$LOAD_CPUS" wrk -t"$THREADS" -c"$CONNS" -d"${DURATION}s" --latency "$url" >"$tmp/wrk.out"
  after=$(ticks "$@")
  awk -v t=$((after - before)) -v hz="$HZ" '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    /^Requests\/sec:/ { r = $2 }
    /^ +50%/ { p50 = ms($2) }
    /^ +99%/ { p99 = ms($2) }
    / requests in / { n = $1 }
    /Non-2xx/ { bad = 1 }
    END { printf "%s %s %s %.1f%s\n", r, p50, p99, n ? t * 1e6 / hz / n : 0, bad ? " non-2xx" : "" }' "$tmp/wrk.out"
}
median() { sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

echo "== web console vs nginx (static copy): wrk -t$THREADS -c$CONNS -d${DURATION}s, medians of $REPS, $RECORDS job records in live mode"
echo "both servers on cores $CPUS, wrk on $LOAD_CPUS"
echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) processors"
echo "cpu: CPU time (user + system) the server spent per request, in microseconds"
printf "%-7s %-20s | %9s %7s %7s %6s | %9s %7s %7s %6s | %6s\n" mode page "req/s" p50ms p99ms cpu "req/s" p50ms p99ms cpu "/nginx"
i=0
for row in "${ROWS[@]}"; do
  read -r mode name port path <<<"$row"
  i=$((i + 1))
  theirs=$(copy_of "$i" "$path")
  : >"$tmp/r.ours"; : >"$tmp/r.nginx"
  order=(ours nginx)
  for rep in $(seq "$REPS"); do
    for who in "${order[@]}"; do
      if [ "$who" = ours ]; then measure "http://127.0.0.1:$port$path" "${agent_pid[$mode]}" >>"$tmp/r.ours"
      # shellcheck disable=SC2086
      else measure "http://127.0.0.1:$NGINX$theirs" $nginx_pids >>"$tmp/r.nginx"; fi
    done
    order=("${order[1]}" "${order[0]}")
  done
  grep -q non-2xx "$tmp/r.ours" && echo "WARNING: $mode $path answered non-2xx"
  grep -q non-2xx "$tmp/r.nginx" && echo "WARNING: nginx answered non-2xx for the copy of $mode $path"
  out=()
  for who in ours nginx; do
    for col in 1 2 3 4; do out+=("$(awk -v c=$col '{print $c}' "$tmp/r.$who" | median)"); done
  done
  printf "%-7s %-20s | %9.0f %7.2f %7.2f %6.1f | %9.0f %7.2f %7.2f %6.1f | %6.2f\n" "$mode" "$name" "${out[@]}" \
    "$(awk -v a="${out[0]}" -v b="${out[4]}" 'BEGIN{print a/b}')"
done
for m in sample live; do
  echo "agent ($m) peak RSS: $(awk '/VmHWM/ {print $2, $3}' "/proc/${agent_pid[$m]}/status")"
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
