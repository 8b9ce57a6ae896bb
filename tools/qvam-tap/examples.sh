#!/usr/bin/env bash
# Takes the hex dumps of docs/protocol.md from a real run: qv_am_sim behind qvam-tap on the
# command socket, qvamctl (and the module under lua5.3 and qva-agent) as the callers, and a second
# qvam-tap between qv_am_sim's events and the event socket that qvamctl events reads.
#
#   tools/qvam-tap/examples.sh BUILDDIR OUTDIR
#
# OUTDIR gets one file per example (NAME.txt: the command line, the caller's output and the frames
# of its connections), events.txt (every event frame) and event-lines.txt (what qvamctl events
# printed). Runs in a private mount namespace (tests/hermetic), so /var/opt is a scratch tmpfs.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ "${QVSP_HERMETIC:-}" != 1 ]; then exec "$here/../../tests/hermetic" "$0" "$@"; fi
[ $# -eq 2 ] || { echo "usage: tools/qvam-tap/examples.sh BUILDDIR OUTDIR" >&2; exit 2; }
build=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export LANG=C.UTF-8

wait_for() {  # FILE TEXT: until FILE holds TEXT (5 s at most)
  for _ in $(seq 100); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done
  echo "examples: no '$2' in $1" >&2
  return 1
}

cmd_socket=/var/opt/qv_agent/am/am_cmd_socket
mkdir -p "$(dirname "$cmd_socket")"
cd "$work"  # qvamctl has no agent object: its event socket is ./event_socket_am

"$build/qvamctl" events >"$out/event-lines.txt" 2>"$work/events.err" &
pids+=($!)
wait_for "$out/event-lines.txt" 'event socket'
"$build/qvam-tap" --frames event --listen "$work/tap_events" --to "$work/event_socket_am" \
  --out "$work/events.dump" 2>"$work/tap_events.log" &
pids+=($!)
wait_for "$work/tap_events.log" listening
"$build/qv_am_sim" --socket "$work/daemon_socket" --events "$work/tap_events" \
  >"$work/sim.log" 2>&1 &
pids+=($!)
wait_for "$work/sim.log" listening
# --unmasked: the examples show the bytes as they pass, im_migrate_baseline's key as well.
"$build/qvam-tap" --frames command --unmasked --listen "$cmd_socket" --to "$work/daemon_socket" \
  --out "$work/command.dump" 2>"$work/tap_command.log" &
pids+=($!)
wait_for "$work/tap_command.log" listening
touch "$work/command.dump"

# Runs one caller and keeps the frames of the connections it made.
example() {
  local name=$1
  shift
  local before
  before=$(wc -l <"$work/command.dump")
  {
    echo "\$ $*"
    "$@" 2>&1 || true
  } >"$work/caller.out"
  # The tap prints a connection's frames as they pass and "closed" once both ends have closed.
  for _ in $(seq 40); do
    tail -n +"$((before + 1))" "$work/command.dump" | grep -q 'closed$' && break
    sleep 0.05
  done
  sleep 0.1
  { cat "$work/caller.out"; tail -n +"$((before + 1))" "$work/command.dump"; } >"$out/$name.txt"
}

vm=7f3c2a1e-5b4d-4e8f-9a0b-1c2d3e4f5a6b
ctl=("$build/qvamctl" --mode 1)
LUA_CPATH="$build/?.so;;" example set_global_config lua5.3 -e 'local q = require "qvsp"
  print(q.set_global_config("<AmGlobalConfig/>", true, true, false, false, false, false, false))'
example set_config "$build/qva-agent" "$here/set_config.lua" "$vm"
example enqueue_scheduled "${ctl[@]}" enqueue_scheduled "$vm"
example enqueue_manual "${ctl[@]}" enqueue_manual "$vm"
example sync_manual "${ctl[@]}" sync_manual "$vm" '{"paths":["/tmp/a"],"batchID":"b1"}'
example scan_cancel "${ctl[@]}" scan_cancel "$vm"
example scan_status "${ctl[@]}" get_status "$vm"
example update_engine "${ctl[@]}" update_engine
example update_pattern "${ctl[@]}" update_pattern
example get_qvva_status "${ctl[@]}" get_qvva_status
example delete_vm "${ctl[@]}" delete_vm "$vm"
example stop_vm "${ctl[@]}" stop_vm "$vm"
example vmotion_save "${ctl[@]}" savestate "$vm"
example vmotion_restore "${ctl[@]}" restorestate "$vm"
example imscan_baseline "${ctl[@]}" imscan_enqueue_baseline "$vm"
example imscan_incremental "${ctl[@]}" imscan_enqueue_incremental "$vm"
example quarantine_restore "${ctl[@]}" restore_quarantinedFile "$vm" /var/quarantine/eicar.com
example reco_scan "${ctl[@]}" recommendation_scan "$vm" '{"file":"/tmp/a"}'
example notify "${ctl[@]}" notify "$vm" 'policy changed'
example set_sapscan_ability "${ctl[@]}" set_sapscan_ability 1
example get_metrics "${ctl[@]}" get_metrics
example rts_schedule_check "${ctl[@]}" on_rts_schedule_check
example ac_build_inventory "${ctl[@]}" build_inventory_ scan-42 1 extra
example ac_get_inventory "${ctl[@]}" get_inventory 100 50 2
example ac_set_rulesets "${ctl[@]}" set_ruleset 1 rs-7 /opt/rules/rs-7.bin
example ac_set_config "${ctl[@]}" set_ac_config 1 1 1 1700000000 1700003600
example ac_get_status "${ctl[@]}" get_ac_status
example ac_get_metrics "${ctl[@]}" get_ac_metrics
example ac_check_running_process "${ctl[@]}" ac_check_running_processes
example get_sensor_indicator "${ctl[@]}" get_sensor_indicator 10 5 1700000000
example get_sensor_activity "${ctl[@]}" get_sensor_activity 10 5 1700000000
example stop_process "${ctl[@]}" stop_process
example rtim_set_config "${ctl[@]}" set_rtim_config 1 /etc,/usr/bin /var/log -
example set_sensor_xdr_config "${ctl[@]}" set_sensor_xdr_config '{"xdr":true}'
example get_rts_topn_scanned_files "${ctl[@]}" get_rts_topn_scanned_files 'top=5'
example get_rts_topn_busy_process "${ctl[@]}" get_rts_topn_busy_process 'top=5'
example get_rts_topn_dir_path "${ctl[@]}" get_rts_topn_dir_path 'top=5'
example ipc_hang_test "${ctl[@]}" ipc_hang_test
example sensor_handle_command "${ctl[@]}" handle_sensor_cmd 12 'isolate'
example enable_self_protection "${ctl[@]}" enable_self_protection 1
example im_build_baseline "${ctl[@]}" im_build_baseline
example im_scan_for_changes "${ctl[@]}" im_scan_for_changes
example im_set_ruleset "${ctl[@]}" im_set_ruleset 1 im-3 /opt/rules/im-3.xml
example im_get_status "${ctl[@]}" im_get_status
example im_migrate_baseline "${ctl[@]}" im_migrate_baseline /var/db/base.db secret
example im_get_baseline "${ctl[@]}" im_get_baseline 10 1700000000 100 1
example sap_get_status "${ctl[@]}" sap.status
example quarantine_delete "${ctl[@]}" delete_quarantinedFile "$vm" /var/quarantine/old-report.pdf
example get_blp_drivers_status "${ctl[@]}" get_blp_drivers_status
example reset_blp_failure_count "${ctl[@]}" reset_blp_failure_count
example get_qvam_running "$build/qvamctl" get_qvam_running

sleep 0.5
cp "$work/events.dump" "$out/events.txt"
cp "$work/sim.log" "$out/qv_am_sim.log"
echo "examples: $(ls "$out" | wc -l) files in $out"
