#!/usr/bin/env bash
# Builds the system and runs its main job on the host: the normal world's
# stand-in boots the TEE through the init stand-in (etc/tee.cfg: wYmap,
# wYgate, wYsst, wYktaLoader, wYese), a normal-world client program calls
# the test TA test_kta through the TEE client API and has the test TA
# test_se talk to the embedded secure element, the framework's main job
# (tools/run-framework.sh) runs while the TEE is up, and both are shut down.
#
# The TEE client device is where every client looks when it names none:
# wytee0.sock in $XDG_RUNTIME_DIR, else in /tmp/wytee-<uid> (made by the
# normal world with mode 0700); $WY_TEE_DEVICE names another place for both.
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

echo "== booting the TEE (normal world, init, wYmap, wYgate, wYsst, wYktaLoader, wYese)"
# The TEE's lines go to the terminal as they come, and to a file in which
# we wait for the start.
./bin/normal_world --root "$run/root" -- ./bin/ned_init etc/tee.cfg 2> >(tee "$run/tee.log" >&2) &
nw=$!
for _ in $(seq 1 600); do
  grep -q "the TEE has started" "$run/tee.log" 2>/dev/null && break
  kill -0 "$nw" 2>/dev/null || break
  sleep 0.05
done

echo "== the normal-world client"
status=0
./bin/teec_sample || status=$?

echo "== the framework, while the TEE is up"
FW_SKIP_BUILD=1 "$top/tools/run-framework.sh" || status=$?

echo "== shutting down"
kill -TERM "$nw"
wait "$nw" || status=$?
nw=
echo "== done (status $status)"
exit "$status"
