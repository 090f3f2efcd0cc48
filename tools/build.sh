#!/usr/bin/env bash
# tools/build.sh <dir> [cmake options...]: configures and builds one tree,
# as a Release build (-O3) unless the options name another build type.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
cmake --build "$dir" -j"${WY_JOBS:-$(nproc)}"
