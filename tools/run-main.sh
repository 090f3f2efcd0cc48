#!/usr/bin/env bash
# Builds the system and runs its main job on the host: the normal world's
# stand-in boots the TEE through the init stand-in (etc/tee.cfg: wYmap,
# wYgate, wYsst, wYktaLoader, wYese), a normal-world client program calls
# the test TA test_kta through the TEE client API and has the test TA
# test_se talk to the embedded secure element, the framework's main job
# (tools/run-framework.sh) runs while the TEE is up, and both are shut down.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/tools/build.sh" "$top/build" -DWY_SANITIZE=OFF
cd "$top/build"

run=$(mktemp -d)
nw=
cleanup() {
  if [ -n "$nw" ] && kill -0 "$nw" 2>/dev/null; then kill -TERM "$nw"; wait "$nw" || true; fi
  rm -rf "$run"
}
trap cleanup EXIT
mkdir -p "$run/root"
device="$run/tee.sock"

echo "== booting the TEE (normal world, init, wYmap, wYgate, wYsst, wYktaLoader, wYese)"
./bin/normal_world --root "$run/root" --device "$device" -- ./bin/ned_init etc/tee.cfg &
nw=$!
for _ in $(seq 1 100); do
  [ -S "$device" ] && break
  sleep 0.05
done

echo "== the normal-world client"
status=0
./bin/teec_sample "$device" || status=$?

echo "== the framework, while the TEE is up"
FW_SKIP_BUILD=1 WY_TEE_DEVICE="$device" "$top/tools/run-framework.sh" || status=$?

echo "== shutting down"
kill -TERM "$nw"
wait "$nw" || status=$?
nw=
echo "== done (status $status)"
exit "$status"
