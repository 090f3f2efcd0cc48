#!/usr/bin/env bash
# Builds the system and runs its main job on the host.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/tools/build.sh" "$top/build" -DWY_SANITIZE=OFF
cd "$top/build"
exec ./bin/ned_init --exit-with hello_client etc/hello.cfg
