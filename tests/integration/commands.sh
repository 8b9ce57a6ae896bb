#!/usr/bin/env bash
# qvamctl against qv_am_sim, both as separate processes: what the client prints, what the daemon
# logs, the guard, and a daemon that is gone.
set -euo pipefail
build=$1
source "$(dirname "$0")/lib.sh"
start_sim

expect enqueue_scheduled "status 0" "$(ctl enqueue_scheduled vm-1)"
expect get_qvva_status '{"engine":"1.0.0","pattern":"20261222.1","running":true}' \
  "$(ctl get_qvva_status)"

# Guarded while the scan mode is 0: nothing reaches the daemon.
before=$(grep -c '^request' "$work/sim.log")
expect "scan_cancel skipped" "status 0" "$(ctl scan_cancel vm-1)"
[ "$(grep -c '^request' "$work/sim.log")" = "$before" ] || fail "guarded command was sent"
expect "scan_cancel sent" "status 0" "$(ctl --mode 1 scan_cancel vm-1)"
grep -q 'code=6 name=scan_cancel uuid=vm-1 len=0' "$work/sim.log" || fail "daemon saw no scan_cancel"

expect notify "status 0" "$(ctl notify vm-2 hello)"
grep -q 'code=19 name=notify uuid=vm-2 len=5 -> status=0 len=0 body=hello' "$work/sim.log" \
  || fail "notify body"
expect enable_self_protection "status 0" "$(ctl enable_self_protection 1)"
grep -q 'code=41 name=enable_self_protection uuid=global len=4' "$work/sim.log" || fail "flag body"

# Usage errors and unknown commands.
expect "unknown command" "" "$(ctl enqueue_schedule vm)" 2
grep -q 'did you mean enqueue_scheduled' "$work/ctl.err" || fail "no suggestion"
expect "missing argument" "" "$(ctl scan_cancel)" 2

# SIGTERM stops the daemon cleanly; afterwards commands fail.
stop_sim
grep -q 'qv_am_sim stopped' "$work/sim.log" || fail "no clean stop"
expect "command with the daemon down" "status -1" "$(ctl enqueue_scheduled vm-1)" 1
echo "commands: ok"
