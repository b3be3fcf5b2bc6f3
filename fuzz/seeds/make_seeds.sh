#!/usr/bin/env bash
# Rebuilds the seed corpora: real traffic (redis-benchmark through
# capture.py to Debian's redis-server, litmus through capture.py to the
# agent's WebDAV server), the test fixtures (shipped views, OpenRPC
# documents) and handmade.py's cases, staged under BUILD/fuzz/seeds/<h>/,
# then minimised with libFuzzer's -merge=1 together with what
# fuzz/corpus/<h>/ holds, into fuzz/corpus/<h>/.
#   bash fuzz/seeds/make_seeds.sh [FUZZ_BUILD] [AGENT_BUILD]
# (defaults build-fuzz and build: the agent comes from a normal build).
set -euo pipefail
cd "$(dirname "$0")/../.."
fbuild=${1:-build-fuzz}
abuild=${2:-build}
stage="$fbuild/fuzz/seeds"
rm -rf "$stage"
mkdir -p "$stage"
py=/usr/bin/python3
port() { $py -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done' EXIT

# redis-benchmark requests.
rp=$(port); cp_=$(port)
redis-server --port "$rp" --save '' --appendonly no >"$stage/redis.log" 2>&1 & pids+=($!)
$py fuzz/seeds/capture.py "$cp_" "$rp" "$stage/cap-redis" 2048 & pids+=($!)
sleep 0.5
redis-benchmark -p "$cp_" -n 6 -c 1 -q -r 100 >/dev/null 2>&1 || true
redis-benchmark -p "$cp_" -n 12 -c 1 -P 4 -q -t set,get,lpush,rpop,hset,incr >/dev/null 2>&1 || true
mkdir -p "$stage/resp"
cp "$stage"/cap-redis/req-* "$stage/resp/"

# litmus requests and the agent's answers.
wp=$(port); cw=$(port)
mkdir -p "$stage/davroot"
TMPDIR="$stage/davroot" "$abuild/cmd/vornagent/vornagent" -redis=false -ui=false -jobs=false \
  -webdavport "$wp" >"$stage/agent.log" 2>&1 & pids+=($!)
$py fuzz/seeds/capture.py "$cw" "$wp" "$stage/cap-dav" 1000000 & pids+=($!)
sleep 1
(cd "$stage" && litmus "http://127.0.0.1:$cw/" >litmus.log 2>&1) || true
$py fuzz/seeds/split_http.py "$stage/http_request" 8192 "$stage"/cap-dav/req-*
$py fuzz/seeds/split_http.py "$stage/http_response" 8192 "$stage"/cap-dav/resp-*
mkdir -p "$stage/webdav"
cp "$stage"/http_request/* "$stage/webdav/"
for f in "$stage"/cap-dav/req-*; do head -c 4096 "$f" >"$stage/webdav/session-$(basename "$f")"; done

# Fixtures: the shipped views and OpenRPC documents.
mkdir -p "$stage/template" "$stage/openrpc" "$stage/json"
find pkg/servers/ui/views -name '*.html' | while read -r f; do cp "$f" "$stage/template/$(echo "$f" | tr / _)"; done
find pkg/openrpc -name '*.json' | while read -r f; do
  cp "$f" "$stage/openrpc/$(basename "$f")"
  cp "$f" "$stage/json/$(basename "$f")"
done

$py fuzz/seeds/handmade.py "$stage"

for h in $(cat "$fbuild/fuzz/harnesses.txt"); do
  [ -d "$stage/$h" ] || continue
  merged="$stage/merged-$h"
  mkdir -p "$merged" "fuzz/corpus/$h"
  "$fbuild/fuzz/fuzz_$h" -merge=1 -max_len=8192 -timeout=10 "$merged" "fuzz/corpus/$h" "$stage/$h" \
    >"$stage/merge-$h.log" 2>&1
  rm -rf "fuzz/corpus/$h" && mv "$merged" "fuzz/corpus/$h"
  echo "seeds: $h: $(ls "fuzz/corpus/$h" | wc -l) files, $(du -sk "fuzz/corpus/$h" | cut -f1) KiB"
done
