#!/usr/bin/env bash
# Benchmarks the agent's WebDAV server against Debian's nginx with the DAV
# modules and Apache httpd with mod_dav, all three started here on loopback
# in the same run, each logging every request (ours to its standard error,
# nginx and Apache to their access logs, all into files). Every row is run
# REPS times, the three servers alternating within each round, and the
# medians are printed: requests/s, wrk's p50 and p99 latency, and ours/nginx
# and ours/Apache ratios. Then 20,000 idle kept-alive connections are held
# while wrk measures GET 4 KiB (p99 and the agent's extra resident memory),
# and the agent's peak memory during a large PUT. Writes: PUT 4 KiB at c64
# (each request a new file), COPY and DELETE of a TREE-file tree; and SLOW
# uploads trickling a byte a second while a probe GET's latency is
# measured. The servers run on the cores SERVER_CPUS, wrk and the other
# clients on CLIENT_CPUS (taskset).
# Run from the repository root after building vornagent:
#   bash bench/webdav_bench.sh
#   DURATION=5 REPS=3 IDLE=20000 PUT_MIB=1024 BUILD=build bash bench/webdav_bench.sh
#   ROWS="get4k_c64 https4k" bash bench/webdav_bench.sh   # some rows only
# The write and connection rows alone, a few minutes each:
#   ROWS=put4k_c64 bash bench/webdav_bench.sh     # PUT 4 KiB c64, a new file each (durable)
#   ROWS=tree bash bench/webdav_bench.sh          # COPY, then DELETE, of a TREE-file tree
#   ROWS=get4k_c64 bash bench/webdav_bench.sh     # GET 4 KiB c64, p50 and p99
#   ROWS=idle IDLE=17000 bash bench/webdav_bench.sh  # 17,000 idle connections beside wrk
# Needs wrk, nginx, libnginx-mod-http-dav-ext, apache2 and openssl
# (scripts/setup.sh bench); the idle row needs an open-file limit above
# IDLE (as root the script raises it).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
AGENT=$PWD/$BUILD/cmd/vornagent/vornagent
DURATION=${DURATION:-5}
REPS=${REPS:-3}
THREADS=${THREADS:-4}
IDLE=${IDLE:-20000}
PUT_MIB=${PUT_MIB:-1024}
ROWS=${ROWS:-"get4k_c1 get4k_c64 get4k_c256 get4k_c1024 get1m_c64 https4k https1m allprop named put4k tree slow idle put"}
SLOW=${SLOW:-5000}
TREE=${TREE:-10000}
SERVER_CPUS=${SERVER_CPUS:-0-3}
CLIENT_CPUS=${CLIENT_CPUS:-4-7}
# Arrays rather than functions, so that a server started in the background
# is the process $! names (taskset execs it).
PIN_SERVER=(taskset -c "$SERVER_CPUS")
PIN_CLIENT=(taskset -c "$CLIENT_CPUS")
pin_client() { "${PIN_CLIENT[@]}" "$@"; }
PY=/usr/bin/python3

# The idle row holds IDLE connections in one client process and IDLE
# descriptors in each server.
want_files=$((IDLE + 4096))
if [ "$(ulimit -Hn)" != unlimited ] && [ "$(ulimit -Hn)" -lt "$want_files" ]; then
  ulimit -Hn "$want_files" 2>/dev/null || true
fi
ulimit -Sn "$(ulimit -Hn)" 2>/dev/null || true

free_port() {  # a port nothing listens on
  while :; do
    p=$((10000 + RANDOM % 20000))  # below the ephemeral ports other clients take
    (exec 3<>/dev/tcp/127.0.0.1/$p) 2>/dev/null || { echo "$p"; return; }
  done
}
wait_port() { for _ in $(seq 600); do (exec 3<>/dev/tcp/127.0.0.1/$1) 2>/dev/null && return; sleep 0.05; done; echo "port $1 never opened" >&2; exit 1; }

OURS=$(free_port); NGINX=$(free_port); APACHE=$(free_port)
OURS_TLS=$(free_port); NGINX_TLS=$(free_port); APACHE_TLS=$(free_port)
tmp=$(mktemp -d)
chmod 755 "$tmp"
pids=(); holders=()
cleanup() {
  touch "$tmp/release"  # idle-connection holders end
  for p in "${pids[@]}" "${holders[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -f "$tmp/apache/httpd.pid" ] && kill "$(cat "$tmp/apache/httpd.pid")" 2>/dev/null || true
  wait 2>/dev/null || true
  [ -n "${KEEP:-}" ] && echo "kept $tmp" && return; rm -rf "$tmp"
}
trap cleanup EXIT

# The same files for all: 4 KiB, 1 MiB, and a collection of 1,000 files.
mkdir -p "$tmp/ours/vornagent" "$tmp/ours-tls/vornagent" "$tmp/theirs" "$tmp/nginx" "$tmp/apache"
head -c 4096 /dev/urandom >"$tmp/theirs/f4k"
head -c 1048576 /dev/urandom >"$tmp/theirs/f1m"
mkdir -p "$tmp/theirs/pf"
for i in $(seq 1 1000); do head -c 1024 /dev/urandom >"$tmp/theirs/pf/file-$i.dat"; done
for d in ours/vornagent ours-tls/vornagent; do cp -rp "$tmp/theirs/." "$tmp/$d/"; done
chmod -R a+rX "$tmp"
chown -R www-data:www-data "$tmp/theirs" 2>/dev/null || true

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost,IP:127.0.0.1 \
  -keyout "$tmp/key.pem" -out "$tmp/cert.pem" 2>/dev/null
chmod 644 "$tmp/key.pem"

cat >"$tmp/nginx/nginx.conf" <<EOF
load_module /usr/lib/nginx/modules/ngx_http_dav_ext_module.so;
user www-data;
worker_processes auto;
worker_rlimit_nofile $want_files;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log;
events { worker_connections $want_files; }
http {
  access_log $tmp/nginx/access.log;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  sendfile on;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$NGINX;
    listen 127.0.0.1:$NGINX_TLS ssl;
    ssl_certificate $tmp/cert.pem;
    ssl_certificate_key $tmp/key.pem;
    root $tmp/theirs;
    dav_methods PUT DELETE MKCOL COPY MOVE;
    dav_ext_methods PROPFIND OPTIONS;
    create_full_put_path on;
    client_max_body_size 0;
  }
}
EOF

cat >"$tmp/apache/httpd.conf" <<EOF
ServerRoot /usr/lib/apache2
PidFile $tmp/apache/httpd.pid
ErrorLog $tmp/apache/error.log
LoadModule mpm_event_module modules/mod_mpm_event.so
LoadModule authz_core_module modules/mod_authz_core.so
LoadModule mime_module modules/mod_mime.so
LoadModule dav_module modules/mod_dav.so
LoadModule dav_fs_module modules/mod_dav_fs.so
LoadModule ssl_module modules/mod_ssl.so
LoadModule socache_shmcb_module modules/mod_socache_shmcb.so
User www-data
Group www-data
ServerName localhost
Listen 127.0.0.1:$APACHE
Listen 127.0.0.1:$APACHE_TLS
TypesConfig /etc/mime.types
LogFormat "%h %l %u %t \"%r\" %>s %b" common
CustomLog $tmp/apache/access.log common
KeepAlive On
MaxKeepAliveRequests 0
KeepAliveTimeout 120
ServerLimit 16
ThreadsPerChild 64
MaxRequestWorkers 1024
AsyncRequestWorkerFactor 32
DavLockDB $tmp/apache/davlock
SSLSessionCache shmcb:$tmp/apache/ssl_scache(512000)
DocumentRoot $tmp/theirs
<Directory $tmp/theirs>
  Dav On
  Require all granted
</Directory>
<VirtualHost 127.0.0.1:$APACHE_TLS>
  SSLEngine on
  SSLCertificateFile $tmp/cert.pem
  SSLCertificateKeyFile $tmp/key.pem
</VirtualHost>
EOF
chown -R www-data:www-data "$tmp/apache"

start_servers() {
  TMPDIR=$tmp/ours "${PIN_SERVER[@]}" "$AGENT" -redis=false -ui=false -jobs=false -webdavport "$OURS" \
    >"$tmp/agent.out" 2>"$tmp/agent.err" &
  apid=$!; pids+=("$apid")
  TMPDIR=$tmp/ours-tls WEBDAV_HTTPS=true WEBDAV_CERT_FILE=$tmp/cert.pem WEBDAV_KEY_FILE=$tmp/key.pem \
    "${PIN_SERVER[@]}" "$AGENT" -redis=false -ui=false -jobs=false -webdavport "$OURS_TLS" \
    >"$tmp/agent-tls.out" 2>"$tmp/agent-tls.err" &
  atpid=$!; pids+=("$atpid")
  "${PIN_SERVER[@]}" nginx -c "$tmp/nginx/nginx.conf" -p "$tmp/nginx" -g 'daemon off;' 2>"$tmp/nginx/stderr" &
  pids+=($!)
  "${PIN_SERVER[@]}" apache2 -f "$tmp/apache/httpd.conf" -DFOREGROUND 2>"$tmp/apache/stderr" &
  pids+=($!)
  for p in "$OURS" "$OURS_TLS" "$NGINX" "$NGINX_TLS" "$APACHE" "$APACHE_TLS"; do wait_port "$p"; done
}

# wrk: "req/s p50ms p99ms"
measure() {  # connections url [wrk options]
  local c=$1 url=$2; shift 2
  local t=$THREADS; [ "$c" -lt "$t" ] && t=$c
  pin_client wrk -t"$t" -c"$c" -d"${DURATION}s" --latency "$@" "$url" | awk '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    /^Requests\/sec:/ { r = $2 }
    /^ +50%/ { p50 = ms($2) }
    /^ +99%/ { p99 = ms($2) }
    /Non-2xx or 3xx responses:/ { print "  (" $NF " answers not 2xx or 3xx)" > "/dev/stderr" }
    END { printf "%s %s %s\n", r, p50, p99 }'
}
median() { sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

printf "%-22s | %26s | %26s | %26s | %11s\n" "" "ours" "nginx" "Apache" "ratio"
printf "%-22s | %9s %7s %8s | %9s %7s %8s | %9s %7s %8s | %5s %5s\n" row "req/s" "p50ms" "p99ms" \
  "req/s" "p50ms" "p99ms" "req/s" "p50ms" "p99ms" "/ngx" "/apa"

# row name connections path-or-url-suffix tls [wrk options]
run_row() {
  local name=$1 c=$2 path=$3 tls=$4; shift 4
  local scheme=http po=$OURS pn=$NGINX pa=$APACHE
  if [ "$tls" = 1 ]; then scheme=https; po=$OURS_TLS; pn=$NGINX_TLS; pa=$APACHE_TLS; fi
  : >"$tmp/r.ours"; : >"$tmp/r.nginx"; : >"$tmp/r.apache"
  local order=(ours nginx apache)
  for rep in $(seq "$REPS"); do
    for who in "${order[@]}"; do
      case $who in
        ours) port=$po ;; nginx) port=$pn ;; apache) port=$pa ;;
      esac
      measure "$c" "$scheme://127.0.0.1:$port$path" "$@" >>"$tmp/r.$who"
    done
    order=("${order[1]}" "${order[2]}" "${order[0]}")  # a different one first each round
  done
  local out=()
  for who in ours nginx apache; do
    for col in 1 2 3; do out+=("$(awk -v c=$col '{print $c}' "$tmp/r.$who" | median)"); done
  done
  printf "%-22s | %9.0f %7.2f %8.2f | %9.0f %7.2f %8.2f | %9.0f %7.2f %8.2f | %5.2f %5.2f\n" "$name" \
    "${out[@]}" "$(awk -v a="${out[0]}" -v b="${out[3]}" 'BEGIN{print a/b}')" \
    "$(awk -v a="${out[0]}" -v b="${out[6]}" 'BEGIN{print a/b}')"
}

ROWS=" $ROWS "
ROWS=${ROWS// put4k_c64 / put4k }  # the row's other name
has() { [[ "$ROWS" == *" $1 "* ]]; }

start_servers
# All answer the same bytes, over both schemes.
for f in f4k f1m; do
  for u in "http://127.0.0.1:$OURS" "http://127.0.0.1:$NGINX" "http://127.0.0.1:$APACHE" \
           "https://127.0.0.1:$OURS_TLS" "https://127.0.0.1:$NGINX_TLS" "https://127.0.0.1:$APACHE_TLS"; do
    cmp <(curl -sk "$u/$f") "$tmp/theirs/$f" || { echo "$u/$f differs" >&2; exit 1; }
  done
done

echo "== wrk -t$THREADS -d${DURATION}s, medians of $REPS alternating runs, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg) =="
has get4k_c1 && run_row "GET 4 KiB c1" 1 /f4k 0
has get4k_c64 && run_row "GET 4 KiB c64" 64 /f4k 0
has get4k_c256 && run_row "GET 4 KiB c256" 256 /f4k 0
has get4k_c1024 && run_row "GET 4 KiB c1024" 1024 /f4k 0
has get1m_c64 && run_row "GET 1 MiB c64" 64 /f1m 0
has https4k && run_row "HTTPS GET 4 KiB c64" 64 /f4k 1
has https1m && run_row "HTTPS GET 1 MiB c64" 64 /f1m 1

# PROPFIND Depth 1 of the collection of 1,000 files: allprop (each server
# answers all it has, so the answers differ in size, printed below) and a
# <prop> of four properties all three have.
propfind_script() {  # name body
  cat >"$tmp/$1.lua" <<EOF
wrk.method = "PROPFIND"
wrk.headers["Depth"] = "1"
wrk.headers["Content-Type"] = "application/xml"
wrk.body = '<?xml version="1.0" encoding="utf-8"?>$2'
EOF
}
propfind_script allprop '<propfind xmlns="DAV:"><allprop/></propfind>'
propfind_script named '<propfind xmlns="DAV:"><prop><displayname/><getcontentlength/><getlastmodified/><resourcetype/></prop></propfind>'
for form in allprop named; do
  has "$form" || continue
  body=$(sed -n "s/^wrk.body = '\(.*\)'$/\1/p" "$tmp/$form.lua")
  sizes=""
  for port in "$OURS" "$NGINX" "$APACHE"; do
    # Each answers 207 with one response per member and one for the collection.
    out=$(curl -s -X PROPFIND -H 'Depth: 1' -H 'Content-Type: application/xml' \
      --data-binary "$body" -w '\n%{http_code}' "http://127.0.0.1:$port/pf/")
    [ "$(tail -n1 <<<"$out")" = 207 ] || { echo "PROPFIND on $port: not 207" >&2; exit 1; }
    n=$(grep -oi '<[a-z0-9]*:response[ >]' <<<"$out" | wc -l)
    [ "$n" = 1001 ] || { echo "PROPFIND on $port: $n responses, not 1001" >&2; exit 1; }
    sizes="$sizes $(($(wc -c <<<"$out") - 4))"
  done
  run_row "PROPFIND d1 x1000 $form" 64 /pf/ 0 -s "$tmp/$form.lua"
  read -r so sn sa <<<"$sizes"
  printf "  answer bytes: ours %d, nginx %d, Apache %d\n" "$so" "$sn" "$sa"
done

# PUT 4 KiB at c64: each request writes a new file (a counter per wrk
# thread in its name), so every one is a create and a durable commit.
if has put4k; then
  head -c 4096 /dev/urandom >"$tmp/put4k.body"
  cat >"$tmp/put4k.lua" <<EOF
local f = io.open("$tmp/put4k.body", "rb"); local body = f:read("*a"); f:close()
local n, id = 0, tostring(math.random(1, 1e9))
request = function()
  n = n + 1
  return wrk.format("PUT", "/put/" .. id .. "-" .. n, {["Content-Type"] = "application/octet-stream"}, body)
end
EOF
  for d in ours/vornagent ours-tls/vornagent theirs; do mkdir -p "$tmp/$d/put"; done
  chown www-data:www-data "$tmp/theirs/put" 2>/dev/null || true
  run_row "PUT 4 KiB c64" 64 / 0 -s "$tmp/put4k.lua"
  find "$tmp/ours/vornagent/put" "$tmp/theirs/put" -type f -delete
fi

# COPY of a tree of TREE files (100 collections of TREE/100) and DELETE of
# the copy: seconds, medians of REPS, each server in turn.
if has tree; then
  mkdir -p "$tmp/theirs/tree"
  for i in $(seq 1 100); do
    mkdir -p "$tmp/theirs/tree/d$i"
    for j in $(seq 1 $((TREE / 100))); do echo "file $i $j" >"$tmp/theirs/tree/d$i/f$j"; done
  done
  cp -rp "$tmp/theirs/tree" "$tmp/ours/vornagent/"
  chown -R www-data:www-data "$tmp/theirs/tree" 2>/dev/null || true
  chown www-data:www-data "$tmp/theirs" 2>/dev/null || true  # the copy is made beside the tree
  echo
  echo "== COPY and DELETE of a $TREE-file tree, seconds (medians of $REPS) =="
  printf "%-8s %8s %8s %8s %8s\n" server copy delete "copy/ngx" "del/ngx"
  declare -A tc td
  for who in ours nginx apache; do
    case $who in ours) port=$OURS ;; nginx) port=$NGINX ;; apache) port=$APACHE ;; esac
    : >"$tmp/tc.$who"; : >"$tmp/td.$who"
    for rep in $(seq "$REPS"); do
      pin_client curl -s -o /dev/null -w '%{http_code} %{time_total}\n' -X COPY -H 'Depth: infinity' \
        -H "Destination: http://127.0.0.1:$port/tree-copy/" "http://127.0.0.1:$port/tree/" >"$tmp/t.out"
      read -r code secs <"$tmp/t.out"
      if [ "$code" != 201 ]; then
        echo "  $who answers COPY of the tree $code (its error log: $(tail -n1 "$tmp/$who/error.log" 2>/dev/null))"
        break
      fi
      echo "$secs" >>"$tmp/tc.$who"
      pin_client curl -s -o /dev/null -w '%{http_code} %{time_total}\n' -X DELETE \
        "http://127.0.0.1:$port/tree-copy/" >"$tmp/t.out"
      read -r code secs <"$tmp/t.out"; [ "$code" = 204 ] || { echo "$who DELETE: $code" >&2; exit 1; }
      echo "$secs" >>"$tmp/td.$who"
    done
    tc[$who]=$(median <"$tmp/tc.$who"); td[$who]=$(median <"$tmp/td.$who")
  done
  for who in ours nginx apache; do
    [ -s "$tmp/tc.$who" ] || { printf "%-8s %8s\n" "$who" "refused"; continue; }
    printf "%-8s %8.3f %8.3f %8s %8s\n" "$who" "${tc[$who]}" "${td[$who]}" \
      "$(awk -v a="${tc[$who]}" -v b="${tc[nginx]:-0}" 'BEGIN{print b ? sprintf("%.2f", a/b) : "-"}')" \
      "$(awk -v a="${td[$who]}" -v b="${td[nginx]:-0}" 'BEGIN{print b ? sprintf("%.2f", a/b) : "-"}')"
  done
fi

# SLOW uploads (each declared 1,000 bytes, sent a byte a second) held open
# while a probe GETs 4 KiB 50 times, 100 ms apart: how many were answered,
# and the probe's p50, p99 and max in ms.
slow_uploads() {  # port count seconds ready-file
  pin_client "$PY" - "$@" <<'EOF'
import socket, sys, time
port, n, secs, ready = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
socks = []
for i in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    s.send(b"PUT /slow-%d HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n" % i)
    socks.append(s)
open(ready, "w").write("ready\n")
end = time.time() + secs
while time.time() < end:
    for s in socks:
        try:
            s.send(b"x")
        except OSError:
            pass
    time.sleep(1)
EOF
}
probe() {  # port
  pin_client "$PY" - "$1" <<'EOF'
import socket, sys, time
port = int(sys.argv[1])
lat, ok = [], 0
for i in range(50):
    t = time.time()
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
        s.settimeout(5)
        s.send(b"GET /f4k HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        data = b""
        while True:
            d = s.recv(65536)
            if not d:
                break
            data += d
        if data.startswith(b"HTTP/1.1 200") and len(data) > 4096:
            ok += 1
        lat.append((time.time() - t) * 1000)
        s.close()
    except OSError:
        lat.append(5000.0)
    time.sleep(0.1)
lat.sort()
print(ok, "%.2f %.2f %.2f" % (lat[len(lat) // 2], lat[int(len(lat) * 0.99) - 1], lat[-1]))
EOF
}
if has slow; then
  echo
  echo "== $SLOW slow uploads (a byte a second) held; a probe GETs 4 KiB 50 times =="
  printf "%-8s %9s %8s %8s %8s\n" server answered p50ms p99ms maxms
  for who in ours nginx apache; do
    case $who in ours) port=$OURS ;; nginx) port=$NGINX ;; apache) port=$APACHE ;; esac
    rm -f "$tmp/slow.ready"
    slow_uploads "$port" "$SLOW" 20 "$tmp/slow.ready" &
    spid=$!
    for _ in $(seq 600); do [ -s "$tmp/slow.ready" ] && break; sleep 0.1; done
    read -r ok p50 p99 mx < <(probe "$port")
    printf "%-8s %6d/50 %8.2f %8.2f %8.2f\n" "$who" "$ok" "$p50" "$p99" "$mx"
    kill "$spid" 2>/dev/null || true; wait "$spid" 2>/dev/null || true
    sleep 1
  done
fi

# IDLE kept-alive connections (each has had one answer, then says nothing)
# held open while wrk measures GET 4 KiB at c64; the server's resident
# memory is read before and while they are held, and its log is checked
# for accept errors.
rss() { awk '/VmRSS/ {print $2} END {if (!NR) print 0}' "/proc/$1/status" 2>/dev/null || echo 0; }
tree_rss() {  # a process and its children, KiB
  local total=0
  for p in $1 $(pgrep -P "$1" || true); do total=$((total + $(rss "$p" 2>/dev/null || echo 0))); done
  echo "$total"
}
# Holds n kept-alive connections to port (each has had one answer) until
# the file release exists; writes "held N" to out once they are set up.
hold_idle() {  # port count out release
  "$PY" - "$@" <<'EOF'
import os, selectors, socket, sys, time
port, n, out, release = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
sel = selectors.DefaultSelector()
socks, pending = [], {}
for i in range(n):
    s = socket.socket()
    s.setblocking(False)
    s.connect_ex(("127.0.0.1", port))
    socks.append(s)
    sel.register(s, selectors.EVENT_WRITE)
sent = 0
while sent < n:
    events = sel.select(timeout=10)
    if not events:
        break
    for key, _ in events:
        s = key.fileobj
        sel.unregister(s)
        try:
            s.send(b"GET /f4k HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            pending[s] = b""
            sel.register(s, selectors.EVENT_READ)
        except OSError:
            pass
        sent += 1
answered = 0
while pending:
    events = sel.select(timeout=10)
    if not events:
        break
    for key, _ in events:
        s = key.fileobj
        try:
            data = s.recv(65536)
        except OSError:
            data = b""
        if not data:
            sel.unregister(s); pending.pop(s, None); continue
        pending[s] += data
        if len(pending[s]) >= 4096 and b"\r\n\r\n" in pending[s]:
            sel.unregister(s); pending.pop(s); answered += 1
with open(out, "w") as f:
    f.write(f"held {answered}\n")
while not os.path.exists(release):
    time.sleep(0.2)
EOF
}
if has idle; then
  # A server process cannot hold more connections than its own open-file
  # limit allows (less what it keeps for files); where the hard limit is
  # below IDLE and cannot be raised, the row runs with fewer and says so.
  n_idle=$IDLE
  room=$(( $(ulimit -Hn) * 85 / 100 ))  # the agent sheds silent connections from 90% of its limit on
  if [ "$(ulimit -Hn)" != unlimited ] && [ "$room" -lt "$n_idle" ]; then
    echo
    echo "(the open-file hard limit is $(ulimit -Hn) and cannot be raised here: $room idle connections instead of $IDLE)"
    n_idle=$room
  fi
  echo
  echo "== $n_idle idle kept-alive connections held; wrk GET 4 KiB c64 beside them =="
  printf "%-8s %8s %12s %9s %8s %14s\n" server held "req/s" "p99ms" "p50ms" "extra RSS KiB"
  # One client process holds at most this many (its open-file limit).
  per=$(( $(ulimit -Sn) - 500 ))
  for who in ours nginx apache; do
    case $who in
      ours) port=$OURS; pid=$apid ;;
      nginx) port=$NGINX; pid=$(cat "$tmp/nginx/nginx.pid") ;;
      apache) port=$APACHE; pid=$(cat "$tmp/apache/httpd.pid") ;;
    esac
    before=$(tree_rss "$pid")
    rm -f "$tmp/release" "$tmp"/held.*
    left=$n_idle; i=0; holders=()
    while [ "$left" -gt 0 ]; do
      k=$(( left < per ? left : per ))
      hold_idle "$port" "$k" "$tmp/held.$i" "$tmp/release" &
      holders+=($!); left=$((left - k)); i=$((i + 1))
    done
    for j in $(seq 0 $((i - 1))); do
      for _ in $(seq 1200); do [ -s "$tmp/held.$j" ] && break; sleep 0.1; done
    done
    held=$(cat "$tmp"/held.* 2>/dev/null | awk '{s += $2} END {print s + 0}')
    during=$(tree_rss "$pid")
    read -r r p50 p99 < <(measure 64 "http://127.0.0.1:$port/f4k")
    after=$(tree_rss "$pid")
    [ "$after" -gt "$during" ] && during=$after
    printf "%-8s %8d %12.0f %9.2f %8.2f %14d\n" "$who" "$held" "$r" "$p99" "$p50" $((during - before))
    touch "$tmp/release"
    wait "${holders[@]}" 2>/dev/null || true
    sleep 2
  done
  if grep -qi "accept" "$tmp/agent.err"; then
    echo "  the agent logged accept errors:"; grep -i accept "$tmp/agent.err" | sort | uniq -c | head -5
  else
    echo "  no accept error in the agent's log"
  fi
fi

if has put; then
  echo
  echo "== PUT of $PUT_MIB MiB: the agent's peak resident memory =="
  big=$tmp/big.bin
  head -c $((PUT_MIB * 1048576)) /dev/zero >"$big"
  hwm() { awk '/VmHWM/ {print $2}' "/proc/$1/status"; }
  before=$(hwm "$apid")
  start=$(date +%s.%N)
  code=$(curl -s -o /dev/null -w '%{http_code}' -T "$big" "http://127.0.0.1:$OURS/big.bin")
  end=$(date +%s.%N)
  after=$(hwm "$apid")
  cmp "$big" "$tmp/ours/vornagent/big.bin"
  printf "status %s, %.1f MiB/s, peak RSS before %d KiB, after %d KiB (target < 65536 KiB)\n" \
    "$code" "$(awk -v s="$start" -v e="$end" -v m="$PUT_MIB" 'BEGIN{print m/(e-s)}')" "$before" "$after"
fi
