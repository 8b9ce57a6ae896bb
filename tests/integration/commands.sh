#!/usr/bin/env bash
# qvamctl against qv_am_sim, both as separate processes: what the client prints, what the daemon
# logs, the guard, and a daemon that is gone.
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'kill $sim 2>/dev/null || true; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; echo "--- daemon log"; cat "$work/sim.log"; exit 1; }

"$build/qv_am_sim" >"$work/sim.log" 2>&1 &
sim=$!
for _ in $(seq 50); do grep -q listening "$work/sim.log" && break; sleep 0.1; done

ctl() { "$build/qvamctl" "$@" 2>>"$work/ctl.err"; }

[ "$(ctl enqueue_scheduled vm-1)" = "status 0" ] || fail "enqueue_scheduled"
[ "$(ctl get_qvva_status)" = '{"engine":"1.0.0","pattern":"20261222.1","running":true}' ] \
  || fail "get_qvva_status"

# Guarded while the scan mode is 0: nothing reaches the daemon.
before=$(grep -c '^request' "$work/sim.log")
[ "$(ctl scan_cancel vm-1)" = "status 0" ] || fail "scan_cancel skipped"
[ "$(grep -c '^request' "$work/sim.log")" = "$before" ] || fail "guarded command was sent"
[ "$(ctl --mode 1 scan_cancel vm-1)" = "status 0" ] || fail "scan_cancel sent"
grep -q 'code=6 name=scan_cancel uuid=vm-1 len=0' "$work/sim.log" || fail "daemon saw no scan_cancel"

ctl notify vm-2 hello >/dev/null
grep -q 'code=19 name=notify uuid=vm-2 len=5 -> status=0 len=0 body=hello' "$work/sim.log" \
  || fail "notify body"
ctl enable_self_protection 1 >/dev/null
grep -q 'code=41 name=enable_self_protection uuid=global len=4' "$work/sim.log" || fail "flag body"

# Usage errors and unknown commands.
set +e
ctl enqueue_schedule vm >/dev/null; [ $? = 2 ] || fail "unknown command exit"
grep -q 'did you mean enqueue_scheduled' "$work/ctl.err" || fail "no suggestion"
ctl scan_cancel >/dev/null; [ $? = 2 ] || fail "missing argument exit"
set -e

# SIGTERM stops the daemon cleanly; afterwards commands fail.
kill -TERM $sim
wait $sim || fail "daemon exit status"
grep -q 'qv_am_sim stopped' "$work/sim.log" || fail "no clean stop"
set +e
out=$(ctl enqueue_scheduled vm-1); rc=$?
set -e
[ "$out" = "status -1" ] && [ $rc = 1 ] || fail "command with the daemon down: $out ($rc)"
echo "commands: ok"
