#!/usr/bin/env bash
# Builds the system and shows the hypervisor unmap module at work on the
# host: hyp_standin loads the module image over DRAM of its own (a file of
# a temporary directory), and hyp_call plays the normal world's start: the
# reserved blocks (0x84000001), a query (0x84000002), the protection
# regions (0x84000003, refused: the unmap requests run once). The captured
# log, with the models printed at the end, follows.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/tools/build.sh" "$top/build" -DWY_SANITIZE=OFF
cd "$top/build"

run=$(mktemp -d)
hyp=
cleanup() {
  if [ -n "$hyp" ] && kill -0 "$hyp" 2>/dev/null; then kill -TERM "$hyp"; wait "$hyp" || true; fi
  rm -rf "$run"
}
trap cleanup EXIT
sock="$run/hyp.sock"
mem="0x48000000:0x400000:$run/dram"

echo "== starting the hypervisor stand-in"
./bin/hyp_standin --module hyp/memunmap.elf --socket "$sock" --memory "$mem" --log "$run/log" &
hyp=$!
for _ in $(seq 1 100); do
  [ -S "$sock" ] && break
  sleep 0.05
done

call() { ./bin/hyp_call --socket "$sock" --memory "$mem" "$@"; }
blocks=(0x48100000:0x100000:0:tee-reserved 0x48200800:0x3000:0:vq-tee-static-shm
        0x48300000:0x10000:1:atf-reserved)
echo "== 0x84000001: unmap the reserved blocks"
call mblock --dump 6 0x48001000 "${blocks[@]}"
echo "== 0x84000002: is 0x48150000 in a block"
call query-mblock 0x48001000 0x48150000 "${blocks[@]}"
echo "== 0x84000003: unmap the protection regions"
call emi 0x48002000 5:1:0x48080000:0x48300000

kill -TERM "$hyp"
wait "$hyp"
hyp=
echo "== the hypervisor's log"
cat "$run/log"
