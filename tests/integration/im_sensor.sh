#!/usr/bin/env bash
# Integrity-monitoring, sensor, SAP and driver commands: qvamctl against qv_am_sim, both as
# separate processes. What the client prints, what the daemon saw, the guard, and the database
# key that never shows in a trace.
set -euo pipefail
build=$1
work=$(mktemp -d)
sim=; events=
trap 'kill $sim $events 2>/dev/null || true; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; echo "--- daemon log"; cat "$work/sim.log"; exit 1; }

# The integrity-monitoring events that follow a baseline or a change scan, when this build can
# create the event socket (qvam_init); otherwise only the commands are checked.
"$build/qvamctl" events >"$work/events.out" 2>"$work/events.err" &
events=$!
for _ in $(seq 50); do
  grep -q '^event socket ' "$work/events.out" && break
  kill -0 $events 2>/dev/null || break
  sleep 0.1
done
event_socket=$(sed -n 's/^event socket //p' "$work/events.out")
if [ -n "$event_socket" ]; then
  "$build/qv_am_sim" --events "$event_socket" >"$work/sim.log" 2>&1 &
else
  echo "im_sensor: no event socket in this build ($(cat "$work/events.err")), events not checked"
  events=
  "$build/qv_am_sim" >"$work/sim.log" 2>&1 &
fi
sim=$!
for _ in $(seq 50); do grep -q listening "$work/sim.log" && break; sleep 0.1; done

ctl() { "$build/qvamctl" --mode 1 "$@" 2>>"$work/ctl.err"; }
field() { ctl "$1" | sed -n "s/^$2 //p"; }
requests() { grep -c '^request' "$work/sim.log" || true; }

# Integrity monitoring: the status follows the commands, field by field.
[ "$(field im_get_status baselineExists)" = 0 ] || fail "fresh baseline"
[ "$(ctl im_build_baseline)" = "status 0" ] || fail "im_build_baseline"
[ "$(ctl im_scan_for_changes)" = "status 0" ] || fail "im_scan_for_changes"
if [ -n "$events" ]; then
  for _ in $(seq 50); do grep -q '"changes":3' "$work/events.out" && break; sleep 0.1; done
  grep -q '"entities":2048' "$work/events.out" || fail "no baseline event"
  grep -q '"changes":3' "$work/events.out" || fail "no change-scan event"
fi
[ "$(ctl im_set_ruleset 1 rs-7 relative/7.bin)" = "status 0" ] || fail "im_set_ruleset"
grep -q 'code=44 name=im_set_ruleset uuid=global len=21 .*body=.rs-7.relative/7.bin.' \
  "$work/sim.log" || fail "ruleset body"
ctl im_get_status >"$work/status"
grep -qx 'baselineExists 1' "$work/status" || fail "baseline exists"
grep -qx 'rulesetError 2' "$work/status" || fail "rulesetError from wire offset 32"
grep -qx 'baselineScanTime 1767225600' "$work/status" || fail "baselineScanTime from offset 40"
grep -qx 'rulesetList im-default-2026.1;rs-7' "$work/status" || fail "ruleset list"
[ "$(head -n 1 "$work/status")" = "status 0" ] || fail "status line first"
[ "$(wc -l <"$work/status")" = 12 ] || fail "status and eleven fields"
[ "$(ctl im_get_baseline 5 0 100 2)" = \
  $'status 0\nbaselineFile /var/opt/qv_agent/am/im/baseline-5-100.json' ] || fail "im_get_baseline"

# The migration key goes to the daemon, never into a trace.
key=Zq7-db-key-4711
"$build/qvamctl" --trace --mode 1 im_migrate_baseline /var/im/old.db "$key" \
  >"$work/migrate.out" 2>"$work/migrate.trace"
[ "$(cat "$work/migrate.out")" = "status 0" ] || fail "im_migrate_baseline"
grep -q "im migrate baseline with dbPath(/var/im/old.db), dbKey(" "$work/migrate.trace" \
  || fail "no migration trace"
! grep -q "$key" "$work/migrate.trace" || fail "the key was traced"
grep -q "code=46 name=im_migrate_baseline .*body=/var/im/old.db.$key.." "$work/sim.log" \
  || fail "migration body"
grep -qx 'migrationComplete 1' <(ctl im_get_status) || fail "migration complete"

# Real-time configuration: the daemon checks the head and the lists (status 22 otherwise).
[ "$(ctl set_rtim_config 1 /etc,/usr/bin - sshd)" = "status 0" ] || fail "set_rtim_config"
grep -q 'code=34 name=rtim_set_config uuid=global len=91 -> status=0' "$work/sim.log" \
  || fail "rtim body length"
[ "$(ctl set_rtim_config 0 - - -)" = "status 0" ] || fail "empty rtim lists"
grep -q 'code=34 name=rtim_set_config uuid=global len=72 -> status=0' "$work/sim.log" \
  || fail "72-byte rtim body"
[ "$(ctl im_realtime_status 1 ';;/etc;;/var;' - -)" = "status 0" ] || fail "im_realtime_status"
grep -q 'code=34 name=rtim_set_config uuid=global len=82 -> status=0' "$work/sim.log" \
  || fail "split texts"

# Sensor.
[ "$(ctl get_sensor_indicator 10 7 1767225600)" = \
  '{"indicators":[],"limit":10,"lastId":7,"timeNow":1767225600}' ] || fail "indicator query"
[ "$(ctl get_sensor_activity 5 0 1)" = '{"activities":[],"limit":5,"lastId":0,"timeNow":1}' ] \
  || fail "activity query"
out=$(ctl handle_sensor_cmd 1234567890 '{"op":"isolate"}')
[ "$out" = $'status 0\n{"cmdId":1234567890,"result":"done","request":"{\\"op\\":\\"isolate\\"}"}' ] \
  || fail "a ten-digit identifier keeps the whole request: $out"
[ "$(ctl handle_sensor_cmd 7 -)" = $'status 0\n{"cmdId":7,"result":"done","request":""}' ] \
  || fail "null request"
[ "$(ctl set_sensor_xdr_config '{"xdr":true}')" = "status 0" ] || fail "xdr config"
grep -q 'code=35 .*len=13 -> status=0 len=0 body={"xdr":true}.' "$work/sim.log" || fail "xdr body"
[ "$(ctl set_sapscan_ability 1)" = "status 0" ] || fail "sapscan"
grep -q '"sapscan":true' <(ctl get_metrics) || fail "metrics after the switch"

# SAP status record, and its own not-ready answer.
ctl sap.status >"$work/sap"
grep -qx 'session 2' "$work/sap" && grep -qx 'scanTotal 350' "$work/sap" || fail "sap.status"
set +e
out=$("$build/qvamctl" sap.status); rc=$?
set -e
[ "$out" = "error Anti-Malware service not ready" ] && [ $rc = 1 ] || fail "sap not ready: $out"

# Drivers: the text comes whatever the status; the reset clears the failures.
grep -qx 'blp_net: failed' <(ctl get_blp_drivers_status) || fail "driver text with status 3"
[ "$(ctl reset_blp_failure_count)" = "true" ] || fail "reset"
grep -qx 'blp_net: running' <(ctl get_blp_drivers_status) || fail "drivers after the reset"

# Guarded while the scan mode is 0: nothing reaches the daemon.
before=$(requests)
for cmd in im_build_baseline im_scan_for_changes im_get_status reset_blp_failure_count \
  get_blp_drivers_status get_metrics; do
  "$build/qvamctl" "$cmd" >/dev/null 2>&1 || true
done
"$build/qvamctl" im_realtime_status 1 a b c >/dev/null 2>&1 || true
[ "$(requests)" = "$before" ] || fail "a guarded command was sent"
[ "$("$build/qvamctl" im_build_baseline)" = "status -1" ] || fail "IM skip value"
[ "$("$build/qvamctl" set_sapscan_ability 1)" = "status 0" ] || fail "sapscan skip value"

kill -TERM $sim
wait $sim || fail "daemon exit status"
if [ -n "$events" ]; then
  kill -TERM $events
  wait $events || fail "event reader exit status"
fi
echo "im_sensor: ok"
