#!/usr/bin/env bash
# Installs the Debian packages the build needs (no argument), and those the
# tests ("test"), the benchmarks ("bench") or the fuzz harnesses ("fuzz") need as well, skipping what is
# already installed. Runs apt-get directly as root, through sudo otherwise.
set -euo pipefail

BUILD_PKGS=(g++ cmake ninja-build pkg-config make libboost-dev libssl-dev openssl libjemalloc-dev
  libhiredis-dev libre2-dev nlohmann-json3-dev libfmt-dev libsimdjson-dev
  libexpat1-dev zlib1g-dev libbrotli-dev libabsl-dev libgtest-dev libgmock-dev
  liblua5.1-0-dev lua-cjson-dev lua-bitop-dev
  dpkg-dev)
# Every package a test starts or imports: ../shared/tools/setup-covers-tests.sh
# checks that nothing a test uses is missing here.
TEST_PKGS=(redis-server redis-tools curl litmus rclone chromium openssl e2fsprogs
  procps iproute2 aria2 cadaver python3-rq python3-celery python3 python3-redis python3-prometheus-client
  lintian systemd man-db)
# Peers of the benchmarks in bench/ (run by hand, not by the tests).
BENCH_PKGS=(redis-server redis-tools wrk nginx libnginx-mod-http-dav-ext apache2 time python3-rq)
# The libFuzzer runtime the fuzz harnesses link (make fuzz; g++ compiles them).
FUZZ_PKGS=(libclang-rt-14-dev)

want=("${BUILD_PKGS[@]}")
if [ "${1:-}" = "test" ]; then
  want+=("${TEST_PKGS[@]}")
  # Node.js may come from elsewhere with npm built in; only ask Debian when absent.
  if ! command -v npm >/dev/null 2>&1; then want+=(nodejs npm); fi
fi
if [ "${1:-}" = "bench" ]; then want+=("${BENCH_PKGS[@]}"); fi
if [ "${1:-}" = "fuzz" ]; then want+=("${FUZZ_PKGS[@]}"); fi

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Browser-test tooling from npm, pointed at Debian's chromium (never a downloaded browser).
# Installed again whenever the lock file is newer than what node_modules holds.
if [ "${1:-}" = "test" ] && [ -f tests/browser/package.json ] &&
   { [ ! -f tests/browser/node_modules/.package-lock.json ] ||
     [ tests/browser/package-lock.json -nt tests/browser/node_modules/.package-lock.json ]; }; then
  (cd tests/browser && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm install --no-audit --no-fund --silent)
fi
exit 0
