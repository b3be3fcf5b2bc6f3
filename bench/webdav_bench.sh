#!/usr/bin/env bash
# Benchmarks the agent's WebDAV server against Debian's nginx with the DAV
# modules, both started here on loopback in the same run, and prints
# requests/s with the ratio ours/theirs; then the agent's peak memory during
# a large PUT. Run from the repository root after building vornagent:
#   bash bench/webdav_bench.sh                 # GET 4 KiB and 1 MiB, PROPFIND, 1 GiB PUT
#   DURATION=5 CONNS=16 bash bench/webdav_bench.sh
#   BUILD=build-http bash bench/webdav_bench.sh
# Needs wrk, nginx and libnginx-mod-http-dav-ext (scripts/setup.sh bench).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
AGENT=$PWD/$BUILD/cmd/vornagent/vornagent
DURATION=${DURATION:-10}
CONNS=${CONNS:-64}
THREADS=${THREADS:-4}
PUT_MIB=${PUT_MIB:-1024}

free_port() {  # a port nothing listens on
  while :; do
    p=$((20000 + RANDOM % 30000))
    (exec 3<>/dev/tcp/127.0.0.1/$p) 2>/dev/null || { echo "$p"; return; }
  done
}
wait_port() { for _ in $(seq 200); do (exec 3<>/dev/tcp/127.0.0.1/$1) 2>/dev/null && return; sleep 0.05; done; echo "port $1 never opened" >&2; exit 1; }

OURS=$(free_port); THEIRS=$(free_port)
tmp=$(mktemp -d)
chmod 755 "$tmp"
apid=""; npid=""
cleanup() {
  [ -n "$apid" ] && kill "$apid" 2>/dev/null || true
  [ -n "$npid" ] && kill "$npid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# Both servers serve the same files; both write a log line per request
# (ours to its standard error, nginx its access log).
mkdir -p "$tmp/ours/vornagent" "$tmp/theirs" "$tmp/nginx"
head -c 4096 /dev/urandom >"$tmp/theirs/f4k"
head -c 1048576 /dev/urandom >"$tmp/theirs/f1m"
cp "$tmp/theirs/f4k" "$tmp/theirs/f1m" "$tmp/ours/vornagent/"
chmod 755 "$tmp/ours" "$tmp/ours/vornagent" "$tmp/theirs"
chmod 644 "$tmp"/theirs/* "$tmp"/ours/vornagent/*

cat >"$tmp/nginx/nginx.conf" <<EOF
load_module /usr/lib/nginx/modules/ngx_http_dav_ext_module.so;
worker_processes auto;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log $tmp/nginx/access.log;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  sendfile on;
  server {
    listen 127.0.0.1:$THEIRS;
    root $tmp/theirs;
    dav_methods PUT DELETE MKCOL COPY MOVE;
    dav_ext_methods PROPFIND OPTIONS;
    create_full_put_path on;
    client_max_body_size 0;
  }
}
EOF

start_ours() {
  TMPDIR=$tmp/ours "$AGENT" -redis=false -ui=false -jobs=false -webdavport "$OURS" \
    >"$tmp/agent.out" 2>"$tmp/agent.err" &
  apid=$!
  wait_port "$OURS"
}
stop_ours() { kill "$apid" 2>/dev/null || true; wait "$apid" 2>/dev/null || true; apid=""; }
start_theirs() {
  nginx -c "$tmp/nginx/nginx.conf" -p "$tmp/nginx" -g 'daemon off;' 2>"$tmp/nginx/stderr" &
  npid=$!
  wait_port "$THEIRS"
}

rps() {  # url [wrk options] -> requests/s
  wrk -t"$THREADS" -c"$CONNS" -d"${DURATION}s" "$@" | awk '/^Requests\/sec:/ {print $2}'
}
row() {  # name ours theirs
  printf "%-28s %12.0f %12.0f %7.2f\n" "$1" "$2" "$3" "$(awk -v a="$2" -v b="$3" 'BEGIN{print a/b}')"
}

echo "== GET throughput (requests/s): wrk -t$THREADS -c$CONNS -d${DURATION}s, $(nproc) cores =="
printf "%-28s %12s %12s %7s\n" test ours nginx ratio
start_ours
start_theirs
for f in f4k f1m; do
  # Both answer the same bytes.
  cmp <(curl -s "http://127.0.0.1:$OURS/$f") "$tmp/theirs/$f"
  cmp <(curl -s "http://127.0.0.1:$THEIRS/$f") "$tmp/theirs/$f"
  a=$(rps "http://127.0.0.1:$OURS/$f")
  b=$(rps "http://127.0.0.1:$THEIRS/$f")
  row "GET $f" "$a" "$b"
done

# PROPFIND Depth 1 of a collection of 1,000 files, in two forms: allprop
# (each server answers all it has; ours has more live properties, so its
# answer is larger, printed below) and a <prop> of the four properties both
# servers have, which gives answers of the same content.
mkdir -p "$tmp/theirs/pf" "$tmp/ours/vornagent/pf"
for i in $(seq 1 1000); do head -c 1024 /dev/urandom >"$tmp/theirs/pf/file-$i.dat"; done
cp -p "$tmp"/theirs/pf/* "$tmp/ours/vornagent/pf/"
chmod 755 "$tmp/theirs/pf" "$tmp/ours/vornagent/pf"
chmod 644 "$tmp"/theirs/pf/* "$tmp"/ours/vornagent/pf/*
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
  body=$(sed -n "s/^wrk.body = '\(.*\)'$/\1/p" "$tmp/$form.lua")
  for port in "$OURS" "$THEIRS"; do
    # Both answer 207 with one response per member and one for the collection.
    out=$(curl -s -X PROPFIND -H 'Depth: 1' -H 'Content-Type: application/xml' \
      --data-binary "$body" -w '\n%{http_code}' "http://127.0.0.1:$port/pf/")
    [ "$(tail -n1 <<<"$out")" = 207 ] || { echo "PROPFIND on $port: not 207" >&2; exit 1; }
    n=$(grep -o '<D:response>' <<<"$out" | wc -l)
    [ "$n" = 1001 ] || { echo "PROPFIND on $port: $n responses, not 1001" >&2; exit 1; }
    printf -v "bytes_${form}_$port" %s "$(($(wc -c <<<"$out") - 4))"
  done
  a=$(rps "http://127.0.0.1:$OURS/pf/" -s "$tmp/$form.lua")
  b=$(rps "http://127.0.0.1:$THEIRS/pf/" -s "$tmp/$form.lua")
  row "PROPFIND d1 x1000 $form" "$a" "$b"
done
ours_all=bytes_allprop_$OURS; theirs_all=bytes_allprop_$THEIRS
ours_named=bytes_named_$OURS; theirs_named=bytes_named_$THEIRS
printf "  answer bytes: allprop ours %d, nginx %d; named ours %d, nginx %d\n" \
  "${!ours_all}" "${!theirs_all}" "${!ours_named}" "${!theirs_named}"

echo
echo "== PUT of $PUT_MIB MiB: the agent's peak resident memory =="
stop_ours
start_ours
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
