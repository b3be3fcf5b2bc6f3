#!/usr/bin/env bash
# Benchmarks the web console with template reloading on (every render reads
# the template files again): requests/s and latency percentiles from wrk for
# the dashboard, the jobs page and the debug JSON. Run from the repository
# root after `make build`:
#   bash bench/ui_bench.sh                  # 64 connections, 10 s per page
#   CONNS=256 DURATION=20s bash bench/ui_bench.sh
# Target: p99 below 10 ms at 64 connections.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
AGENT=$BUILD/cmd/vornagent/vornagent
CONNS=${CONNS:-64}
THREADS=${THREADS:-4}
DURATION=${DURATION:-10s}
command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)"; exit 1; }

free_port() {  # a port nothing listens on
  while :; do
    p=$((20000 + RANDOM % 30000))
    (exec 3<>/dev/tcp/127.0.0.1/$p) 2>/dev/null || { echo "$p"; return; }
  done
}
PORT=$(free_port)
tmp=$(mktemp -d)
cleanup() { kill "$apid" 2>/dev/null || true; rm -rf "$tmp"; }
trap cleanup EXIT

env -u UI_USERNAME -u UI_PASSWORD -u UI_PORT \
  "$AGENT" -redis=false -webdav=false -jobs=false -uiport "$PORT" >"$tmp/agent.out" 2>"$tmp/agent.err" &
apid=$!
for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/$PORT) 2>/dev/null && break; sleep 0.05; done

echo "== web console, reloading on: wrk -t$THREADS -c$CONNS -d$DURATION =="
printf "%-8s %10s %9s %9s %9s %9s %8s\n" page "req/s" p50 p90 p99 max errors
for path in / /jobs /debug; do
  curl -sf -o /dev/null "http://127.0.0.1:$PORT$path" || { echo "$path does not answer 200"; exit 1; }
  wrk -t"$THREADS" -c"$CONNS" -d"$DURATION" --latency "http://127.0.0.1:$PORT$path" >"$tmp/wrk.txt"
  awk -v page="$path" '
    /Requests\/sec/ { rps = $2 }
    /^ +50%/ { p50 = $2 } /^ +90%/ { p90 = $2 } /^ +99%/ { p99 = $2 }
    /Latency/ && !lat { max = $4; lat = 1 }
    /Non-2xx|Socket errors/ { errors = errors $0 }
    END { printf "%-8s %10.0f %9s %9s %9s %9s %8s\n", page, rps, p50, p90, p99, max, (errors == "" ? "0" : "yes") }
  ' "$tmp/wrk.txt"
  grep -E "Non-2xx|Socket errors" "$tmp/wrk.txt" || true
done
echo "agent peak RSS: $(awk '/VmHWM/ {print $2, $3}' /proc/$apid/status)"
