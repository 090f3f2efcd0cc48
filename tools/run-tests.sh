#!/usr/bin/env bash
# Builds and runs every test, in the normal and in the sanitizer
# (AddressSanitizer + UndefinedBehaviorSanitizer) configuration.
# tools/run-tests.sh [normal|sanitize]   (default: both)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
which=${1:-both}
jobs=${WY_JOBS:-$(nproc)}
run() {
  local dir=$1; shift
  echo "== building $dir"
  "$top/tools/build.sh" "$dir" "$@"
  echo "== testing $dir"
  (cd "$dir" && ctest -j"$jobs" --output-on-failure --timeout 300)
}
if [ "$which" = both ] || [ "$which" = normal ]; then
  run "$top/build" -DWY_SANITIZE=OFF
fi
if [ "$which" = both ] || [ "$which" = sanitize ]; then
  # With the line information the sanitizers' reports need.
  run "$top/build-asan" -DWY_SANITIZE=ON -DWY_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
echo "== all tests passed"
