#!/usr/bin/env bash
# After `make test TSAN=ON`: prints each ThreadSanitizer report file written
# under DIR (by the tests and by the programs they started) and fails when
# there is one.
set -uo pipefail
dir=$1
shopt -s nullglob
files=("$dir"/report*)
if [ ${#files[@]} -eq 0 ]; then
  echo "tsan: no reports"
  exit 0
fi
for f in "${files[@]}"; do
  echo "==== $f"
  cat "$f"
done
echo "tsan: ${#files[@]} report files in $dir"
exit 1
