#!/usr/bin/env bash
# Builds the system and runs its main job on the host: the normal world's
# stand-in boots the TEE through the init stand-in (etc/tee.cfg: wYmap,
# wYgate, wYsst, wYktaLoader, wYsecManager, wYese) with the build's signed
# TAs under the normal world's root, a normal-world client program calls
# the test TA test_kta through the TEE client API (values, memory
# references, an RPMB block, a string kept in an encrypted file of the TA,
# whose normal-world copy it shows from the root directory) and has the test
# TA test_se talk to the embedded secure element, opens, invokes and closes
# the signed and encrypted test_kta_enc (verified and deciphered by the
# security manager), the framework's main job
# (tools/run-framework.sh) runs while the TEE is up, and both are shut down.
#
# The TEE client device is where every client looks when it names none:
# wytee0.sock in $XDG_RUNTIME_DIR, else in /tmp/wytee-<uid> (made by the
# normal world with mode 0700); $WY_TEE_DEVICE names another place for both.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/tools/build.sh" "$top/build" -DWY_SANITIZE=OFF
# shellcheck source=tools/tee-boot.sh
. "$top/tools/tee-boot.sh"

run=$(mktemp -d)
trap 'tee_stop || true; rm -rf "$run"' EXIT

echo "== booting the TEE (normal world, init, wYmap, wYgate, wYsst, wYktaLoader, wYsecManager, wYese)"
# The TEE's lines go to the terminal as they come.
TEE_LOG=$run/tee.log TEE_LOG_TO_TERMINAL=1 tee_boot "$top/build" "$run/root"

echo "== the normal-world client"
status=0
"$top/build/bin/teec_sample" --root "$run/root" || status=$?

echo "== the framework, while the TEE is up (its device: the TEE client library's default)"
WY_TEE_DEVICE=${WY_TEE_DEVICE:-${XDG_RUNTIME_DIR:-/tmp/wytee-$(id -u)}/wytee0.sock} \
  FW_SKIP_BUILD=1 "$top/tools/run-framework.sh" || status=$?

echo "== shutting down"
tee_stop || status=$?
echo "== done (status $status)"
exit "$status"
