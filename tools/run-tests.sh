#!/usr/bin/env bash
# Builds and runs every test, in the normal and in the sanitizer
# (AddressSanitizer + UndefinedBehaviorSanitizer) configuration.
# tools/run-tests.sh [normal|sanitize]   (default: both)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
which=${1:-both}
jobs=${WY_JOBS:-$(nproc)}
# run <tree> <spin setting> <cmake options...>
run() {
  local dir=$1 spin=$2; shift 2
  echo "== building $dir"
  "$top/tools/build.sh" "$dir" "$@"
  echo "== testing $dir (WY_SPIN_US=$spin)"
  (cd "$dir" && WY_SPIN_US=$spin ctest -j"$jobs" --output-on-failure --timeout 300)
}
# The waits of the layer spin briefly before they block; the normal
# configuration runs with the spin of every day, the sanitizer one without,
# so that both kinds of wait pass the whole suite.
if [ "$which" = both ] || [ "$which" = normal ]; then
  run "$top/build" 20 -DWY_SANITIZE=OFF
fi
if [ "$which" = both ] || [ "$which" = sanitize ]; then
  # With the line information the sanitizers' reports need.
  run "$top/build-asan" 0 -DWY_SANITIZE=ON -DWY_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
echo "== all tests passed"
