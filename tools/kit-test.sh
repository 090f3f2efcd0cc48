#!/usr/bin/env bash
# tools/kit-test.sh <build dir>: the installed tree as its users meet it.
#   1. cmake --install of the build into a fresh prefix;
#   2. libteec.so.1 there exports only the TEEC_ functions and carries its
#      SONAME;
#   3. a client outside the tree (examples/client) built with pkg-config, a
#      TA outside the tree (examples/ta) built with find_package(wytee) and
#      one wy_ta call, signed by the build's signing tool with its PKI;
#   4. the TEE of the build booted as the main job boots it, with the TA's
#      signed image under the normal world's root; the client, run with no
#      device named, finds it in its runtime directory;
#   5. the client opens, invokes and closes the TA, which the security
#      manager verifies and the loader launches.
# Everything lives in a temporary directory of its own; the runtime
# directory is a private one of its own, so runs never meet.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: kit-test.sh <build dir>}" && pwd)
# shellcheck source=tools/tee-boot.sh
. "$top/tools/tee-boot.sh"
work=$(mktemp -d)
trap 'tee_stop || true; rm -rf "$work"' EXIT
fail() {
  echo "kit: $*" >&2
  exit 1
}
generator=Ninja
command -v ninja >/dev/null || generator="Unix Makefiles"

echo "== (1) cmake --install into $work/prefix"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
pc=$(find "$prefix" -name teec.pc)
[ -n "$pc" ] || fail "no teec.pc installed"
export PKG_CONFIG_PATH=$(dirname "$pc")
libdir=$(pkg-config --variable=libdir teec)

echo "== (2) the ABI of libteec.so.1"
[ -f "$prefix/include/tee_client_api.h" ] || fail "no include/tee_client_api.h"
others=$(nm -D --defined-only "$libdir/libteec.so.1" | awk '{print $NF}' | grep -v '^TEEC_' || true)
[ -z "$others" ] || fail "libteec.so.1 exports more than the TEEC_ functions: $others"
nm -D --defined-only "$libdir/libteec.so.1" | grep -q ' T TEEC_InvokeCommand' ||
  fail "libteec.so.1 does not export TEEC_InvokeCommand"
readelf -d "$libdir/libteec.so.1" | grep -q 'Library soname: \[libteec.so.1\]' ||
  fail "libteec.so.1 has no SONAME libteec.so.1"

echo "== (3) the client (pkg-config) and the TA (find_package) outside the tree"
# shellcheck disable=SC2046  # pkg-config's words are meant to be split
cc -std=c11 -Wall -Wextra -pedantic -Werror $(pkg-config --cflags teec) \
  "$top/examples/client/hello_client.c" $(pkg-config --libs teec) -Wl,-rpath,"$libdir" \
  -o "$work/hello_client"
cmake -S "$top/examples/ta" -B "$work/ta" -G "$generator" -DCMAKE_PREFIX_PATH="$prefix" \
  -DWY_TA_SIGN_TOOL="$build/bin/wy_ta_sign" -DWY_TA_PKI="$build/pki" >/dev/null
cmake --build "$work/ta" >/dev/null
image=$work/ta/rom/hello_ta
[ -f "$image" ] || fail "no image $image"
signed=$work/ta/nw/vendor/pqs/ta/7a1f3c520d4e4b6a8e215c9b0f3d6a47.ta
[ -f "$signed" ] || fail "no signed image $signed"
mkdir -p "$work/root"
cp -R "$work/ta/nw/." "$work/root/"

echo "== (4) the client against the booted TEE"
run=$work/run
mkdir -m 700 "$run"
export TEE_LOG=$work/tee.log
tee_boot "$build" "$work/root" -u WY_TEE_DEVICE XDG_RUNTIME_DIR="$run" ||
  { cat "$TEE_LOG" >&2; fail "the TEE did not start"; }
out=$(env -u WY_TEE_DEVICE XDG_RUNTIME_DIR="$run" "$work/hello_client") ||
  { cat "$TEE_LOG" >&2; fail "hello_client failed: $out"; }
echo "$out"
[ "$out" = "hello_client: 20 + 22 = 42" ] || fail "hello_client printed: $out"

echo "== (5) the signed TA through the security manager and the loader"
out=$(env -u WY_TEE_DEVICE XDG_RUNTIME_DIR="$run" "$work/hello_client" ta) ||
  { cat "$TEE_LOG" >&2; fail "hello_client ta failed: $out"; }
echo "$out"
[ "$out" = 'hello_client: hello_ta: 20 + 22 = 42, 20 * 22 = 440, "hello from a TA built outside the tree"' ] ||
  fail "hello_client ta printed: $out"
tee_stop || fail "the normal world did not end cleanly"
echo "== the kit works"
