# The integration scripts' common ground, sourced after `build=$1` (bash, set -euo pipefail):
#   work            a scratch directory, removed at exit after the processes in $sim and
#                   $events (and any pid added to `pids`) are killed
#   fail MESSAGE    prints FAIL: MESSAGE, then the files of `fail_logs` (names in $work,
#                   default sim.log, the daemon's log), and exits 1
#   wait_for FILE PATTERN [COUNT]   until FILE holds COUNT lines matching PATTERN (5 s)
#   start_sim [ARG...]   qv_am_sim ARG... in the background, logging to $work/sim.log, its pid in
#                   $sim; fails unless it listens within 5 s
#   stop_sim        SIGTERM to the daemon, which must exit with status 0
#   ctl ARG...      qvamctl ${ctl_options[@]} ARG..., standard error appended to $work/ctl.err;
#                   its exit status goes to $work/rc (a command substitution cannot hand it back)
#   exited NAME [STATUS]            the last ctl exited with STATUS (default 0)
#   expect NAME EXPECTED ACTUAL [STATUS]   the output and the exit status of the ctl that made it
#   requests        how many requests the daemon has logged
work=$(mktemp -d)
sim="" events=""
pids=()
fail_logs=(sim.log)
ctl_options=()
cleanup() {
  local pid
  for pid in $sim $events "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  local log
  echo "FAIL: $*"
  for log in "${fail_logs[@]}"; do
    echo "--- $log"
    cat "$work/$log" 2>/dev/null || true
  done
  exit 1
}
wait_for() {
  for _ in $(seq 100); do
    [ "$(grep -c -- "$2" "$1" 2>/dev/null || true)" -ge "${3:-1}" ] && return 0
    sleep 0.05
  done
  return 1
}
start_sim() {
  "$build/qv_am_sim" "$@" >"$work/sim.log" 2>&1 &
  sim=$!
  wait_for "$work/sim.log" listening || fail "qv_am_sim${*:+ $*} is not listening after 5 s"
}
stop_sim() {
  local rc=0
  kill -TERM "$sim"
  wait "$sim" || rc=$?
  sim=""
  [ $rc = 0 ] || fail "qv_am_sim exit status $rc on SIGTERM"
}
ctl() {
  local rc=0
  "$build/qvamctl" "${ctl_options[@]}" "$@" 2>>"$work/ctl.err" || rc=$?
  echo $rc >"$work/rc"
}
exited() {
  [ -f "$work/rc" ] || fail "$1: no exit status (qvamctl did not run)"
  local rc
  rc=$(cat "$work/rc")
  rm -f "$work/rc"
  [ "$rc" = "${2:-0}" ] || fail "$1: exit status $rc, expected ${2:-0}"
}
expect() {
  [ "$3" = "$2" ] || fail "$1: expected [$2], got [$3]"
  exited "$1" "${4:-0}"
}
requests() { grep -c '^request' "$work/sim.log" || true; }
