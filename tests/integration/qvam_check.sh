#!/usr/bin/env bash
# qvam-check against qv_am_sim (every rule holds) and against the daemon's fault modes (the
# rules each fault breaks fail, and the exit status says so).
set -euo pipefail
build=$1
source "$(dirname "$0")/lib.sh"
fail_logs=(out)

start_sim
"$build/qvam-check" >"$work/out" || fail "qv_am_sim should pass"
grep -q '^command side: 8 rules, 8 hold, 0 fail$' "$work/out" || fail "summary"
"$build/qvam-check" --json >"$work/out" || fail "json run"
grep -q '"fails":[[:space:]]*0' "$work/out" || fail "json summary"
stop_sim

# Each fault breaks the rules that need a well-formed reply; the time-out rule names stalls.
for fault in drop stall garbage; do
  start_sim --fault "$fault"
  set +e
  "$build/qvam-check" --timeout 0.5 >"$work/out"
  rc=$?
  set -e
  [ $rc = 1 ] || fail "$fault: exit status $rc"
  grep -q '^FAILS  echoes the request.s sequence number' "$work/out" || fail "$fault: seq rule"
  ! grep -q '^holds  tolerates a probe connection' "$work/out" || fail "$fault: probe rule held"
  case $fault in
    stall) grep -q '^FAILS  answers within the time-out' "$work/out" || fail "stall: time-out rule" ;;
    *) grep -q '^holds  answers within the time-out' "$work/out" || fail "$fault: time-out rule" ;;
  esac
  stop_sim
done

# The event side: qv_am_sim keeps every rule; each event fault breaks the rule it names.
check_events() {  # EVENT-FAULT|"" -> runs qvam-check events against a daemon with that fault
  start_sim --socket "$work/cmd" --events "$work/event_socket_check" ${1:+--event-fault "$1"}
  set +e
  (cd "$work" && "$build/qvam-check" events --socket "$work/cmd" --trigger --wait 3) \
    >"$work/out" 2>/dev/null
  rc=$?
  set -e
  stop_sim
}
check_events ""
[ $rc = 0 ] || fail "events: qv_am_sim should pass"
grep -q '^event side: 5 rules, 5 hold, 0 fail$' "$work/out" || fail "events summary"
for case in "cut:writes whole framed events" "cut:keeps the connection open" \
            "type:uses known event types" "uuid:sets uuid and the global flag" \
            "close:keeps the connection open"; do
  check_events "${case%%:*}"
  [ $rc = 1 ] || fail "${case%%:*}: exit status $rc"
  grep -q "^FAILS  ${case#*:}" "$work/out" || fail "$case"
done
[ "$(grep -c '^FAILS' "$work/out")" = 1 ] || fail "close breaks more than its rule"

# Nobody listening: every rule fails, nothing hangs.
set +e
"$build/qvam-check" --timeout 0.5 >"$work/out"; rc=$?
set -e
[ $rc = 1 ] || fail "daemon down: exit status $rc"
echo "qvam_check: ok"
