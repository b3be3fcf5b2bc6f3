#!/usr/bin/env bash
# Runs the libFuzzer harnesses of a fuzz build (make fuzz):
#   bash fuzz/run.sh [BUILD_DIR]          (default build-fuzz)
# Settings (environment):
#   FUZZ_SECONDS  seconds per harness (default 60)
#   FUZZ          the harnesses to run, blank-separated (default: all)
#   FUZZ_JOBS     harnesses run at once, each on one core (default 1)
#   FUZZ_MERGE=1  afterwards, minimise the run's corpus together with
#                 fuzz/corpus/<harness>/ into fuzz/corpus/<harness>/ (-merge=1),
#                 inputs cut to FUZZ_MERGE_MAX_LEN bytes (default 2048) to
#                 keep the stored corpus small
# Each harness starts from fuzz/corpus/<h>/ and fuzz/regressions/<h>/ and
# keeps what it finds in BUILD_DIR/fuzz/work/<h>/ between runs. A crash,
# timeout or out-of-memory input is minimised into fuzz/regressions/<h>/,
# where the replay cases of `make test` pick it up; the run then fails.
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-fuzz}
seconds=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-1}
list="$build/fuzz/harnesses.txt"
if [ ! -f "$list" ]; then echo "run.sh: $list missing: build the fuzz target first" >&2; exit 2; fi
harnesses=${FUZZ:-$(cat "$list")}
logs="$build/fuzz/logs"
mkdir -p "$logs"

run_one() {
  local h=$1 bin="$build/fuzz/fuzz_$1"
  local work="$build/fuzz/work/$h" art="$build/fuzz/artifacts/$h/"
  mkdir -p "$work" "$art" "fuzz/corpus/$h" "fuzz/regressions/$h"
  local opts=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192
    -print_final_stats=1 -artifact_prefix="$art")
  [ -f "fuzz/dict/$h.dict" ] && opts+=(-dict="fuzz/dict/$h.dict")
  nice -n 10 "$bin" "${opts[@]}" "$work" "fuzz/corpus/$h" "fuzz/regressions/$h" \
    >"$logs/$h.log" 2>&1
  local rc=$?
  local execs corpus
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$logs/$h.log" | tail -1)
  corpus=$(ls "$work" | wc -l)
  local found=0
  for a in "$art"crash-* "$art"timeout-* "$art"oom-* "$art"leak-*; do
    [ -e "$a" ] || continue
    local name out
    name=$(basename "$a")
    out="fuzz/regressions/$h/$name"
    nice -n 10 "$bin" -minimize_crash=1 -max_total_time=60 -timeout=10 \
      -artifact_prefix="$build/fuzz/minimize-" -exact_artifact_path="$out.min" "$a" \
      >>"$logs/$h.minimize.log" 2>&1
    if [ -s "$out.min" ]; then mv "$out.min" "$out"; else cp "$a" "$out"; fi
    rm -f "$a"
    echo "fuzz: $h: NEW FINDING $out (log: $logs/$h.log)"
    found=$((found + 1))
  done
  if [ "${FUZZ_MERGE:-0}" = 1 ]; then
    local merged="$build/fuzz/merged/$h"
    rm -rf "$merged" && mkdir -p "$merged"
    if nice -n 10 "$bin" -merge=1 -max_len="${FUZZ_MERGE_MAX_LEN:-2048}" -timeout=10 \
         "$merged" "fuzz/corpus/$h" "$work" \
         >"$logs/$h.merge.log" 2>&1; then
      rm -rf "fuzz/corpus/$h" && mv "$merged" "fuzz/corpus/$h"
    else
      echo "fuzz: $h: merge failed (log: $logs/$h.merge.log)"
    fi
  fi
  echo "fuzz: $h: ${execs:-?} executions in ${seconds}s, corpus $corpus, findings $found, exit $rc"
  [ "$found" -eq 0 ] && [ "$rc" -eq 0 ]
}

status=0
running=0
for h in $harnesses; do
  if [ ! -x "$build/fuzz/fuzz_$h" ]; then echo "run.sh: no harness $h" >&2; status=1; continue; fi
  run_one "$h" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
done
while [ "$running" -gt 0 ]; do
  wait -n || status=1
  running=$((running - 1))
done
exit $status
