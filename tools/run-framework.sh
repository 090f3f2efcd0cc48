#!/usr/bin/env bash
# Builds the framework side and runs its main job on the host: the framework
# kernel stand-in fwkernel starts the services of etc/framework.cfg, the
# normal-world client fw_client sends a request and a request whose service
# asks the normal world to add two numbers (answered by fw_client), loads,
# starts and unloads the test hosted application and shows a tampered image
# refused, runs one secure command-queue task and one cancel, then both
# sides' logs are shown and the framework is shut down.
# The hypervisor stand-in runs beside fwkernel over the normal world's DRAM
# with the unmap module; fw_client issues the normal world's start-up
# hypercalls on it (the board's reserved blocks, a query, the protection
# regions), and the ranges the hypervisor removed are printed at the end.
# The echo service answers an addition and a self-test whose service asks
# the normal world to add and multiply. WY_TEE_DEVICE, when set, names a
# booted TEE's device (tools/run-main.sh): the echo service's chunk-memory
# test then has fw_client open the test TA in that TEE, invoke its check
# and close it again.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${FW_SKIP_BUILD:-}" ]; then
  "$top/tools/build.sh" "$top/build" -DWY_SANITIZE=OFF
fi
cd "$top/build"

run=$(mktemp -d)
kernel=
cleanup() {
  if [ -n "$kernel" ] && kill -0 "$kernel" 2>/dev/null; then kill -TERM "$kernel"; wait "$kernel" || true; fi
  rm -rf "$run"
}
trap cleanup EXIT

echo "== starting the framework (fwkernel, etc/framework.cfg)"
./bin/fwkernel --config etc/framework.cfg --dir "$run/k" > "$run/fwkernel.log" 2>&1 &
kernel=$!
for _ in $(seq 1 200); do
  grep -q "^fwkernel: dir" "$run/fwkernel.log" 2>/dev/null && break
  kill -0 "$kernel" 2>/dev/null || break
  sleep 0.05
done
port=com.halvorn.velquin.demo
status=0
echo "== fw_client: a request (command 0, p0 = {7, 8})"
./bin/fw_client --dir "$run/k" request "$port" 0 0x1 7 8 || status=$?
echo "== fw_client: the service asks the normal world for 2 + 5 (REE_SERVICE_CMD_ADD)"
./bin/fw_client --dir "$run/k" request "$port" 2 0x02020101 2 0 5 0 || status=$?

echo_port=com.halvorn.velquin.srv.echo
echo "== fw_client: the echo service adds 2 + 5 (TZCMD_TEST_ADD, p0 in-out)"
./bin/fw_client --dir "$run/k" request "$echo_port" 0 0x3 2 5 || status=$?
echo "== fw_client: the echo service's requests to the normal world (TZCMD_TEST_SYSCALL)"
./bin/fw_client --dir "$run/k" request "$echo_port" 0x1234 0x02000001 0x1230 0 0 0 0 0 || status=$?
echo "== fw_client: the test service writes a file through the storage service and reads it back (200, 300)"
./bin/fw_client --dir "$run/k" request com.halvorn.velquin.test 200 0 || status=$?
./bin/fw_client --dir "$run/k" request com.halvorn.velquin.test 300 0 || status=$?
if [ -n "${WY_TEE_DEVICE:-}" ]; then
  echo "== fw_client: the echo service's chunk-memory test through the TEE ($WY_TEE_DEVICE)"
  ./bin/fw_client --dir "$run/k" --tee-device "$WY_TEE_DEVICE" echo-chm-tee 4096 || status=$?
fi

echo "== fw_client: the normal world's start on the hypervisor (0x84000001, 0x84000002, 0x84000003)"
./bin/fw_client --dir "$run/k" hyp-boot || status=$?

# A hosted application: its container (built with the build's test keys) is
# loaded through vq_sysmem and vq_dl, answers on its own port, is unloaded;
# the same container with one byte of its image changed is refused.
img=vq/vq_dl/ha_hello.img
echo "== fw_client: loads and starts the hosted application ha_hello ($img)"
out=$(./bin/fw_client --dir "$run/k" ha-load "$img" ha_hello) || status=$?
echo "$out"
ha=$(sed -n 's/.*started; ha \([0-9]*\) session \([0-9]*\).*/\1/p' <<<"$out")
session=$(sed -n 's/.*started; ha \([0-9]*\) session \([0-9]*\).*/\2/p' <<<"$out")
if [ -n "$ha" ]; then
  echo "== fw_client: a request to the HA's own port (41 + 1)"
  ./bin/fw_client --dir "$run/k" request com.halvorn.velquin.ha.hello 1 0x201 41 0 || status=$?
  echo "== fw_client: unloads it and closes the session"
  ./bin/fw_client --dir "$run/k" ha-unload "$ha" "$session" || status=$?
else
  status=1
fi
echo "== fw_client: the container with one byte of the image changed"
cp "$img" "$run/tampered.img"
byte=$(od -An -tu1 -j1024 -N1 "$run/tampered.img" | tr -d ' ')
printf "\\x$(printf %02x $((byte ^ 1)))" | dd of="$run/tampered.img" bs=1 seek=1024 conv=notrunc status=none
tampered=0
./bin/fw_client --dir "$run/k" ha-load "$run/tampered.img" ha_hello || tampered=$?
if [ "$tampered" -eq 3 ]; then echo "== refused, as it must be"; else echo "== not refused ($tampered)"; status=1; fi

# The command-queue secure service: fw_client as its normal-world driver
# sets up the secure path, runs a task on a reset thread that waits for an
# event (the engines' device access control secure meanwhile), sets the
# event as the display engine would, and cancels a task that waits in vain.
echo "== fw_client: one secure task and one cancel on com.halvorn.velquin.cmdq"
./bin/fw_client --dir "$run/k" cmdq-demo || status=$?

echo "== shutting down the framework"
kill -TERM "$kernel"
wait "$kernel" || status=$?
kernel=
echo "== the framework's log (fwkernel and its programs)"
cat "$run/fwkernel.log"
echo "== the storage round trip, as the test service logged it"
grep -E '\[test\] .*(storage_write return|Read Patten|storage_read)' "$run/fwkernel.log" || status=1
echo "== the ranges the hypervisor removed from its translation tables"
grep -F '[hyp] removed from' "$run/fwkernel.log" | sed 's/^\[hypervisor\] \[hyp\] removed from /  /' || status=1
echo "== done (status $status)"
exit "$status"
