# Sourced by the scripts that boot the TEE of a build on the host, as the
# main job does: tee_boot puts the build's signed TAs (its normal-world tree
# nw/: vendor/pqs/ta/<32 hex digits>.ta, ...) under the root, starts the
# normal world's stand-in with the init stand-in and etc/tee.cfg, its lines going to $TEE_LOG (and, with
# TEE_LOG_TO_TERMINAL=1, to the terminal as well), and returns once the
# driver has seen the TEE start; tee_stop ends it (SIGTERM: init ends its
# programs, then the normal world exits with status 0). The caller's EXIT
# trap calls tee_stop.
#
#   tee_boot <build dir> <root dir> [env assignments for the normal world...]
tee_pid=
tee_boot() {
  local build=$1 root=$2
  shift 2
  mkdir -p "$root"
  if [ -d "$build/nw" ]; then cp -R "$build/nw/." "$root/"; fi
  if [ "${TEE_LOG_TO_TERMINAL:-0}" = 1 ]; then
    (cd "$build" && exec env "$@" ./bin/normal_world --root "$root" -- ./bin/ned_init etc/tee.cfg) \
      2> >(tee "$TEE_LOG" >&2) &
  else
    (cd "$build" && exec env "$@" ./bin/normal_world --root "$root" -- ./bin/ned_init etc/tee.cfg) \
      2>"$TEE_LOG" &
  fi
  tee_pid=$!
  for _ in $(seq 1 600); do
    grep -q "the TEE has started" "$TEE_LOG" 2>/dev/null && return 0
    kill -0 "$tee_pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "the TEE did not start" >&2
  return 1
}

tee_stop() {
  local status=0
  if [ -n "$tee_pid" ] && kill -0 "$tee_pid" 2>/dev/null; then
    kill -TERM "$tee_pid"
    wait "$tee_pid" || status=$?
  fi
  tee_pid=
  return "$status"
}
