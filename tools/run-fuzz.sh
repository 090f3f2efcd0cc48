#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (tree build-fuzz/, with
# AddressSanitizer and UBSan) and runs each over its seed corpus for a
# bounded time.
#   tools/run-fuzz.sh [seconds per target] [target...]   (default: 30, all)
# New inputs a run finds go to a scratch directory, not into the tree; a
# finding leaves its crash-* input in build-fuzz/findings/ and fails.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-30}
shift || true
CC=clang CXX=clang++ cmake -S "$top" -B "$top/build-fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DWY_FUZZ=ON -DWY_BENCH=OFF >/dev/null
cmake --build "$top/build-fuzz" -j"${WY_JOBS:-$(nproc)}" --target fuzz_all
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for d in "$top"/fuzz/corpus/*/; do targets+=("$(basename "$d")"); done
fi
findings="$top/build-fuzz/findings"
mkdir -p "$findings"
status=0
for t in "${targets[@]}"; do
  scratch=$(mktemp -d)
  mkdir "$scratch/new"
  echo "== fuzz_$t for ${seconds}s"
  # The programs a target starts (wYmap) are found next to it.
  if ! (cd "$top/build-fuzz" && TMPDIR="$scratch" WY_BUILD_DIR="$top/build-fuzz" WY_ROM_DIR="$top/build-fuzz/rom" \
        "./bin/fuzz_$t" -max_total_time="$seconds" -max_len=65536 -timeout=20 -rss_limit_mb=4096 \
        -print_final_stats=1 -artifact_prefix="$findings/$t-" "$scratch/new" "$top/fuzz/corpus/$t" \
        >"$findings/$t.log" 2>&1); then
    echo "fuzz_$t: finding (see $findings/$t.log)"
    tail -40 "$findings/$t.log"
    status=1
  else
    grep -E "^stat::number_of_executed_units|^#[0-9]+.*DONE" "$findings/$t.log" | tail -2 || true
  fi
  rm -rf "$scratch"
done
exit $status
