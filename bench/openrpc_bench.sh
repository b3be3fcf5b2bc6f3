#!/usr/bin/env bash
# Benchmarks loading OpenRPC documents with specscope, against Python's json
# module parsing the same file (the peer: a plain parse, no references, no
# records), alternating, RUNS times each, medians of wall time, CPU time and
# peak RSS (GNU time). Run from the repository root after `make build`:
#   bash bench/openrpc_bench.sh              # 5 runs each
#   RUNS=9 METHODS=8500 bash bench/openrpc_bench.sh
#   ONLY=calls bash bench/openrpc_bench.sh   # only these rows: documents, calls
#                                            # and/or memory (comma-separated)
# Targets: specscope on the largest public test document under 50 ms; a
# synthetic 23 MB document (bench/openrpc_gen.py) under 0.5 s and 100 MB.
# Then calls (bench/rpc_probe.cpp): through the console's execute route
# against straight to the service, for rpcdemo over HTTP and for aria2 when
# it is installed, the agent and the services pinned to the same cores
# (CORES, default 2-3), the probe on another (PROBE_CORE, default 4):
# target at most 1.3x. Last, the agent's peak memory for one 62 MB answer
# over a Unix socket: target under 400 MB of growth.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
SPECSCOPE=$BUILD/cmd/specscope/specscope
RUNS=${RUNS:-5}
METHODS=${METHODS:-8500}
PY=/usr/bin/python3
[ -x /usr/bin/time ] || { echo "GNU time is not installed (apt-get install time)"; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
command -v taskset >/dev/null || { echo "taskset is not installed (util-linux)"; exit 1; }

# One run: "wall_seconds user+sys_seconds max_rss_kb" (wall to the
# microsecond from the clock around GNU time, which itself counts in 10 ms).
measure() {
  local t0 t1
  t0=$(date +%s%N)
  /usr/bin/time -f "%U %S %M" -o "$tmp/t" "$@" >/dev/null 2>"$tmp/err" || { cat "$tmp/err"; exit 1; }
  t1=$(date +%s%N)
  awk -v w="$(( (t1 - t0) / 1000 ))" '{ printf "%.6f %.3f %s\n", w / 1e6, $1 + $2, $3 }' "$tmp/t"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "n/a" }'; }
median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

# Runs "name command..." pairs alternately and prints the medians.
compare() {
  local label=$1 doc=$2
  : >"$tmp/a"; : >"$tmp/b"
  for _ in $(seq "$RUNS"); do
    measure "$SPECSCOPE" -dir "$(dirname "$doc")" >>"$tmp/a"
    measure "$PY" -c 'import json, sys; json.load(open(sys.argv[1]))' "$doc" >>"$tmp/b"
  done
  local aw ac am bw bc bm
  aw=$(cut -d' ' -f1 "$tmp/a" | median); ac=$(cut -d' ' -f2 "$tmp/a" | median); am=$(cut -d' ' -f3 "$tmp/a" | median)
  bw=$(cut -d' ' -f1 "$tmp/b" | median); bc=$(cut -d' ' -f2 "$tmp/b" | median); bm=$(cut -d' ' -f3 "$tmp/b" | median)
  printf '%s (%s bytes, medians of %d)\n' "$label" "$(stat -c %s "$doc")" "$RUNS"
  printf '  specscope     wall %8.4f s  cpu %6.3f s  rss %7.1f MB\n' "$aw" "$ac" "$(awk -v k="$am" 'BEGIN { print k / 1024 }')"
  printf '  python3 json  wall %8.4f s  cpu %6.3f s  rss %7.1f MB\n' "$bw" "$bc" "$(awk -v k="$bm" 'BEGIN { print k / 1024 }')"
  printf '  ratio specscope/python: wall %s  cpu %s  rss %s\n' \
    "$(ratio "$aw" "$bw")" "$(ratio "$ac" "$bc")" "$(ratio "$am" "$bm")"
}

ONLY=${ONLY:-documents,calls,memory}
want() { [[ ",$ONLY," == *",$1,"* ]]; }

if want documents; then
# The largest of the public test documents, alone in a directory.
largest=$(ls -S tests/openrpc/testdata/public/*.json | head -1)
mkdir -p "$tmp/public"
cp "$largest" "$tmp/public/"
compare "largest public document $(basename "$largest")" "$tmp/public/$(basename "$largest")"

mkdir -p "$tmp/big"
"$PY" bench/openrpc_gen.py "$tmp/big/synthetic.json" "$METHODS"
compare "synthetic document, $METHODS methods" "$tmp/big/synthetic.json"
fi
want calls || want memory || exit 0

# ---- calls ------------------------------------------------------------------
CORES=${CORES:-2-3}
PROBE_CORE=${PROBE_CORE:-4}
CALLS=${CALLS:-2000}
PROBE=$BUILD/bench/rpc_probe
AGENT=${AGENT:-$(realpath "$BUILD/cmd/vornagent/vornagent")}
free_port() {
  while :; do
    p=$((20000 + RANDOM % 12000))  # below the ephemeral range
    (exec 3<>/dev/tcp/127.0.0.1/$p) 2>/dev/null || { echo "$p"; return; }
  done
}
wait_port() { for _ in $(seq 400); do (exec 3<>/dev/tcp/127.0.0.1/$1) 2>/dev/null && return; sleep 0.05; done; echo "nothing on $1"; exit 1; }
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$tmp"; }
trap cleanup EXIT
UI=$(free_port); DEMO=$(free_port); ARIA=$(free_port)
taskset -c "$CORES" "$BUILD/cmd/rpcdemo/rpcdemo" -socket "" -http "127.0.0.1:$DEMO" 2>"$tmp/demo.err" &
pids+=($!)
UI_USERNAME= UI_PASSWORD= RPC_ALLOW='*' taskset -c "$CORES" "$AGENT" -redis=false -webdav=false -jobs=false \
  -uiport "$UI" 2>"$tmp/agent.err" &
agent=$!
pids+=($agent)
wait_port "$UI"; wait_port "$DEMO"
if want calls; then
echo "calls, $CALLS a round, medians of $RUNS rounds:"
taskset -c "$PROBE_CORE" "$PROBE" -console "http://127.0.0.1:$UI" -target "http://127.0.0.1:$DEMO/rpc" \
  -spec demo -method add -params '{"a":2,"b":3}' -calls "$CALLS" -rounds "$RUNS"
if command -v aria2c >/dev/null; then
  taskset -c "$CORES" aria2c --enable-rpc --rpc-listen-port="$ARIA" --rpc-secret=S --no-conf --dir="$tmp" \
    --quiet=true --rpc-listen-all=false --disable-ipv6=true &
  pids+=($!)
  wait_port "$ARIA"
  taskset -c "$PROBE_CORE" "$PROBE" -console "http://127.0.0.1:$UI" -target "http://127.0.0.1:$ARIA/jsonrpc" \
    -spec aria2 -method aria2.getVersion -params '["token:S"]' -calls "$CALLS" -rounds "$RUNS"
else
  echo "aria2c is not installed: no aria2 row"
fi
fi
if want memory; then
taskset -c "$PROBE_CORE" "$PROBE" -console "http://127.0.0.1:$UI" -big "$tmp/big.sock" -big-mb 62 -pid "$agent"
fi
echo "(the machine may be shared: wall times vary with its load; cpu is user+sys)"
