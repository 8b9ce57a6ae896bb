#!/usr/bin/env bash
# Integrity-monitoring, sensor, SAP and driver commands: qvamctl against qv_am_sim, both as
# separate processes. What the client prints, what the daemon saw, the guard, and the database
# key that never shows in a trace.
set -euo pipefail
build=$1
source "$(dirname "$0")/lib.sh"
ctl_options=(--mode 1)

# The integrity-monitoring events that follow a baseline or a change scan: qvamctl events creates
# the event socket (qvam_init) and prints its path first. Without it the events cannot be checked,
# which is a failure, not a reason to skip them.
"$build/qvamctl" events >"$work/events.out" 2>"$work/events.err" &
events=$!
fail_logs=(events.err)
wait_for "$work/events.out" '^event socket ' || fail "qvamctl events gave no event socket within 5 s"
event_socket=$(sed -n 's/^event socket //p' "$work/events.out")
fail_logs=(sim.log)
start_sim --events "$event_socket"
# exited's and expect's STATUS is 1 for a status other than 0, an empty text or false, as
# qvamctl documents.
field() { ctl "$1" | sed -n "s/^$2 //p"; }

# Integrity monitoring: the status follows the commands, field by field.
expect "fresh baseline" 0 "$(field im_get_status baselineExists)"
expect im_build_baseline "status 0" "$(ctl im_build_baseline)"
expect im_scan_for_changes "status 0" "$(ctl im_scan_for_changes)"
wait_for "$work/events.out" '"changes":3' || true
grep -q '"entities":2048' "$work/events.out" || fail "no baseline event within 5 s"
grep -q '"changes":3' "$work/events.out" || fail "no change-scan event within 5 s"
expect im_set_ruleset "status 0" "$(ctl im_set_ruleset 1 rs-7 relative/7.bin)"
grep -q 'code=44 name=im_set_ruleset uuid=global len=21 .*body=.rs-7.relative/7.bin.' \
  "$work/sim.log" || fail "ruleset body"
ctl im_get_status >"$work/status"
exited im_get_status
grep -qx 'baselineExists 1' "$work/status" || fail "baseline exists"
grep -qx 'rulesetError 2' "$work/status" || fail "rulesetError from wire offset 32"
grep -qx 'baselineScanTime 1767225600' "$work/status" || fail "baselineScanTime from offset 40"
grep -qx 'rulesetList im-default-2026.1;rs-7' "$work/status" || fail "ruleset list"
[ "$(head -n 1 "$work/status")" = "status 0" ] || fail "status line first"
[ "$(wc -l <"$work/status")" = 12 ] || fail "status and eleven fields"
expect im_get_baseline $'status 0\nbaselineFile /var/opt/qv_agent/am/im/baseline-5-100.json' \
  "$(ctl im_get_baseline 5 0 100 2)"

# The migration key goes to the daemon, never into a trace or the daemon's log.
key=Zq7-db-key-4711
"$build/qvamctl" --trace --mode 1 im_migrate_baseline /var/im/old.db "$key" \
  >"$work/migrate.out" 2>"$work/migrate.trace" || fail "im_migrate_baseline exit status $?"
[ "$(cat "$work/migrate.out")" = "status 0" ] || fail "im_migrate_baseline"
grep -q "im migrate baseline with dbPath(/var/im/old.db), dbKey(" "$work/migrate.trace" \
  || fail "no migration trace"
! grep -q "$key" "$work/migrate.trace" || fail "the key was traced"
# The daemon's log shows the body with the key's bytes masked, as the tap does.
stars=$(printf '%*s' ${#key} '' | tr ' ' '*')
grep -qF "status=0 len=0 body=/var/im/old.db.$stars.." "$work/sim.log" || fail "migration body"
! grep -qF "$key" "$work/sim.log" || fail "the key is in the daemon's log"
expect "migration complete" 1 "$(field im_get_status migrationComplete)"

# Real-time configuration: the daemon checks the head and the lists (status 22 otherwise).
expect set_rtim_config "status 0" "$(ctl set_rtim_config 1 /etc,/usr/bin - sshd)"
grep -q 'code=34 name=rtim_set_config uuid=global len=91 -> status=0' "$work/sim.log" \
  || fail "rtim body length"
expect "empty rtim lists" "status 0" "$(ctl set_rtim_config 0 - - -)"
grep -q 'code=34 name=rtim_set_config uuid=global len=72 -> status=0' "$work/sim.log" \
  || fail "72-byte rtim body"
expect im_realtime_status "status 0" "$(ctl im_realtime_status 1 ';;/etc;;/var;' - -)"
grep -q 'code=34 name=rtim_set_config uuid=global len=82 -> status=0' "$work/sim.log" \
  || fail "split texts"

# Sensor.
expect "indicator query" '{"indicators":[],"limit":10,"lastId":7,"timeNow":1767225600}' \
  "$(ctl get_sensor_indicator 10 7 1767225600)"
expect "activity query" '{"activities":[],"limit":5,"lastId":0,"timeNow":1}' \
  "$(ctl get_sensor_activity 5 0 1)"
expect "a ten-digit identifier keeps the whole request" \
  $'status 0\n{"cmdId":1234567890,"result":"done","request":"{\\"op\\":\\"isolate\\"}"}' \
  "$(ctl handle_sensor_cmd 1234567890 '{"op":"isolate"}')"
expect "null request" $'status 0\n{"cmdId":7,"result":"done","request":""}' \
  "$(ctl handle_sensor_cmd 7 -)"
expect "xdr config" "status 0" "$(ctl set_sensor_xdr_config '{"xdr":true}')"
grep -q 'code=35 .*len=13 -> status=0 len=0 body={"xdr":true}.' "$work/sim.log" || fail "xdr body"
expect sapscan "status 0" "$(ctl set_sapscan_ability 1)"
metrics=$(ctl get_metrics)
exited get_metrics
grep -q '"sapscan":true' <<<"$metrics" || fail "metrics after the switch: $metrics"

# SAP status record, and its own not-ready answer.
ctl sap.status >"$work/sap"
exited sap.status
grep -qx 'session 2' "$work/sap" && grep -qx 'scanTotal 350' "$work/sap" || fail "sap.status"
set +e
out=$("$build/qvamctl" sap.status); rc=$?
set -e
[ "$out" = "error Anti-Malware service not ready" ] && [ $rc = 1 ] || fail "sap not ready: $out"

# Drivers: the text comes whatever the status; the reset clears the failures.
drivers=$(ctl get_blp_drivers_status)
exited "drivers with status 3"
grep -qx 'blp_net: failed' <<<"$drivers" || fail "driver text with status 3: $drivers"
expect reset true "$(ctl reset_blp_failure_count)"
drivers=$(ctl get_blp_drivers_status)
exited "drivers after the reset"
grep -qx 'blp_net: running' <<<"$drivers" || fail "drivers after the reset: $drivers"

# Guarded while the scan mode is 0: nothing reaches the daemon, and each command gives its skip
# value with exit status 1 (set_sapscan_ability's skip value is 0).
guarded() { "$build/qvamctl" "$@" 2>>"$work/ctl.err" || echo "exit $?"; }
before=$(requests)
for row in "im_build_baseline|status -1" "im_scan_for_changes|status -1" \
  "im_get_status|status -1" "reset_blp_failure_count|false" \
  "get_blp_drivers_status|(empty)" "get_metrics|(empty)" "im_realtime_status 1 a b c|status -1"; do
  cmd=${row%%|*}
  # shellcheck disable=SC2086 # the command and its arguments
  out=$(guarded $cmd)
  [ "$out" = "${row#*|}"$'\nexit 1' ] || fail "guarded $cmd: expected [${row#*|}] and exit 1, got [$out]"
done
[ "$(requests)" = "$before" ] || fail "a guarded command was sent"
out=$(guarded set_sapscan_ability 1)
[ "$out" = "status 0" ] || fail "sapscan skip value: expected [status 0] and exit 0, got [$out]"

stop_sim
kill -TERM $events
wait $events || fail "event reader exit status"
echo "im_sensor: ok"
