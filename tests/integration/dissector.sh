#!/usr/bin/env bash
# The Wireshark dissector (<build>/wireshark/qvam.lua) over qvam-tap --pcap captures: a session
# in which the plug-in sends every request code to qv_am_sim through the tap (both sockets), read
# back by tshark (each code's name, a body field or two of each layout, the reply pairing, the
# events and get_event's lines, the masked key); then crafted records that the plug-in would
# refuse, each with its expert info. Skipped (77) where tshark is not installed.
set -euo pipefail
command -v tshark >/dev/null || { echo "dissector: no tshark, skipped"; exit 77; }
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
dissector=$build/wireshark/qvam.lua
source "$here/lib.sh"
fail_logs=(tap.log sim.log events.err)
# A fresh home: no personal preferences or plugin (a copy of qvam.lua there would register twice).
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config
mkdir -p "$HOME"

# tshark's fields of every record of CAPTURE, |-separated, one line per frame.
fields() {
  local capture=$1
  shift
  local args=()
  for f in "$@"; do args+=(-e "$f"); done
  tshark -r "$capture" -X lua_script:"$dissector" -T fields -E separator='|' -E occurrence=a \
    -E aggregator=';' -e frame.number "${args[@]}" 2>"$work/tshark.err" ||
    { cat "$work/tshark.err"; fail "tshark could not read $capture"; }
  ! grep -v '^Running as user' "$work/tshark.err" | grep -q . ||
    { cat "$work/tshark.err"; fail "tshark complained about $capture"; }
}

# ---- The session ---------------------------------------------------------------------------------
cmd_socket=/var/opt/qv_agent/am/am_cmd_socket
mkdir -p "$(dirname "$cmd_socket")"
cd "$work"  # qvamctl's event socket is ./event_socket_am
"$build/qvamctl" events >"$work/event-lines.txt" 2>"$work/events.err" &
pids+=($!)
wait_for "$work/event-lines.txt" 'event socket' || fail "qvamctl events did not start"
"$build/qvam-tap" --listen "$cmd_socket" --to "$work/daemon_socket" \
  --event-listen "$work/tap_events" --event-to "$work/event_socket_am" \
  --out /dev/null --pcap "$work/session.pcapng" 2>"$work/tap.log" &
pids+=($!)
wait_for "$work/tap.log" "listening on $work/tap_events" || fail "the tap did not start"
wait_for "$work/tap.log" "listening on $cmd_socket" || fail "the tap did not start"
start_sim --socket "$work/daemon_socket" --events "$work/tap_events"

vm=7f3c2a1e-5b4d-4e8f-9a0b-1c2d3e4f5a6b
ctl() { "$build/qvamctl" --mode 1 "$@" >>"$work/ctl.out" 2>&1 || fail "qvamctl $*"; }
# set_config.lua sends code 1 (set_global_config, which sets the scan mode), then code 2.
"$build/qva-agent" "$here/../../tools/qvam-tap/set_config.lua" "$vm" >>"$work/ctl.out"
ctl enqueue_scheduled "$vm"
ctl enqueue_manual "$vm"
ctl sync_manual "$vm" '{"paths":["/tmp/a"],"batchID":"b1"}'
ctl scan_cancel "$vm"
ctl get_status "$vm"
ctl update_engine
ctl update_pattern
ctl get_qvva_status
ctl delete_vm "$vm"
ctl stop_vm "$vm"
ctl savestate "$vm"
ctl restorestate "$vm"
ctl imscan_enqueue_baseline "$vm"
ctl imscan_enqueue_incremental "$vm"
ctl restore_quarantinedFile "$vm" /var/quarantine/eicar.com
ctl recommendation_scan "$vm" '{"file":"/tmp/a"}'
ctl notify "$vm" 'policy changed'
ctl set_sapscan_ability 1
ctl get_metrics
ctl on_rts_schedule_check
ctl build_inventory_ scan-42 1 extra
ctl get_inventory 100 50 2
ctl set_ruleset 1 rs-7 /opt/rules/rs-7.bin
ctl set_ac_config 1 1 1 1700000000 1700003600
ctl get_ac_status
ctl get_ac_metrics
ctl ac_check_running_processes
ctl get_sensor_indicator 10 5 1700000000
ctl get_sensor_activity 11 6 1700000001
ctl stop_process
ctl set_rtim_config 1 /etc,/usr/bin /var/log -
ctl set_sensor_xdr_config '{"xdr":true}'
ctl get_rts_topn_scanned_files top=5
ctl get_rts_topn_busy_process top=6
ctl get_rts_topn_dir_path top=7
ctl ipc_hang_test
ctl handle_sensor_cmd 12 isolate
ctl enable_self_protection 1
ctl im_build_baseline
ctl im_scan_for_changes
ctl im_set_ruleset 1 im-3 /opt/rules/im-3.xml
ctl im_get_status
ctl im_migrate_baseline /var/db/base.db secret
ctl im_get_baseline 10 1700000000 100 1
ctl sap.status
ctl delete_quarantinedFile "$vm" /var/quarantine/old-report.pdf
ctl get_blp_drivers_status
ctl reset_blp_failure_count
# The daemon stops first, so that no event comes after; the tap once qvamctl events has printed
# every event of the capture (which is written record by record; SIGTERM closes it).
capture=$work/session.pcapng
stop_sim
events_captured() {
  tshark -r "$capture" -X lua_script:"$dissector" -Y 'qvam.kind == 1 && qvam.socket == 2' \
    2>/dev/null | wc -l
}
for _ in $(seq 50); do
  [ "$(events_captured)" = "$(grep -vc 'event socket' "$work/event-lines.txt")" ] && break
  sleep 0.1
done
kill -TERM "${pids[1]}"
wait "${pids[1]}" 2>/dev/null || true
[ -s "$capture" ] || fail "the tap wrote no capture"

# Every request code of the code table of docs/protocol.md comes by its name (the exported
# function for the codes without one), and only those codes.
# shellcheck disable=SC2016  # the backquotes are the table's
docs_names=$(sed -n '/^### Request codes/,/^## /s/^| \([0-9][0-9]*\) | \([^|]*\) | `\([A-Za-z_]*\)`.*/\1 \2 \3/p' \
  "$here/../../docs/protocol.md" | awk '{print $1, ($2 == "(no" ? $4 : $2)}' | sort -n)
[ "$(echo "$docs_names" | wc -l)" = 50 ] || fail "docs/protocol.md's code table: $docs_names"
fields "$capture" qvam.rq.code qvam.rq.name qvam.rq.function qvam.kind qvam.socket \
  qvam.direction >"$work/session.txt"
seen=$(awk -F'|' '$2 != "" {print $2, ($3 == "" ? $4 : $3)}' "$work/session.txt" | sort -n | uniq)
[ "$seen" = "$docs_names" ] || fail "request codes and names: $(diff <(echo "$docs_names") <(echo "$seen"))"
awk -F'|' '$5 == 2 && $2 != ""' "$work/session.txt" | grep -q . && fail "a fragment decoded as a frame"

# A body field or two of each layout, as the dissector shows them: rq|CODE|FIELD|VALUE for the
# first request of that code, rsp|CODE|... for its reply (several values joined by ';').
columns=(qvam.rq.code qvam.rsp.code qvam.rq.uuid xml.tag qvam.text qvam.file qvam.enable
         qvam.ac.scan_id qvam.ac.cmd qvam.ac.extra qvam.ac.last_item_id qvam.ac.limit
         qvam.ac.source qvam.ac.append qvam.ruleset_id qvam.ruleset_file qvam.ac.lockdown
         qvam.ac.auto_authorize_end qvam.ac.inventory_items_added qvam.ruleset_list
         qvam.ac.metrics_first qvam.ac.metrics_second qvam.ac.num_processes qvam.ac.fail_list
         qvam.sensor.limit qvam.sensor.last_id qvam.sensor.time_now qvam.rtim.total_len
         qvam.rtim.element qvam.sensor.cmd_id qvam.sensor.request qvam.im.update
         qvam.im.baseline_items_added qvam.im.baseline_scan_time qvam.im.db_path qvam.im.db_key
         qvam.im.last_time qvam.im.entity_type)
fields "$capture" "${columns[@]}" >"$work/bodies.txt"
value() {  # rq|rsp CODE FIELD
  local key=2 col=0 i
  [ "$1" = rsp ] && key=3
  for i in "${!columns[@]}"; do [ "${columns[$i]}" = "$3" ] && col=$((i + 2)); done
  [ "$col" -gt 0 ] || fail "no column $3"
  awk -F'|' -v k="$key" -v c="$col" -v code="$2" '$k == code {print $c; exit}' "$work/bodies.txt"
}
while IFS='|' read -r side code name expected; do
  [ -n "$side" ] || continue
  got=$(value "$side" "$code" "$name")
  [ "$got" = "$expected" ] || fail "$side $code $name: expected [$expected], got [$got]"
done <<'EOF'
rq|1|xml.tag|<AmGlobalConfig/>
rq|1|qvam.text|<AmGlobalConfig/>
rq|2|qvam.rq.uuid|7f3c2a1e-5b4d-4e8f-9a0b-1c2d3e4f5a6b
rq|5|qvam.text|{"paths":["/tmp/a"],"batchID":"b1"}
rq|8|qvam.rq.uuid|
rq|17|qvam.text|/var/quarantine/eicar.com
rq|19|qvam.text|policy changed
rq|20|qvam.enable|1
rq|24|qvam.ac.scan_id|scan-42
rq|24|qvam.ac.cmd|1
rq|24|qvam.ac.extra|extra
rq|25|qvam.ac.last_item_id|100
rq|25|qvam.ac.limit|50
rq|25|qvam.ac.source|2
rq|26|qvam.ac.append|1
rq|26|qvam.ruleset_id|rs-7
rq|26|qvam.ruleset_file|/opt/rules/rs-7.bin
rq|27|qvam.ac.lockdown|1
rq|27|qvam.ac.auto_authorize_end|1700003600
rq|31|qvam.sensor.limit|10
rq|31|qvam.sensor.time_now|1700000000
rq|32|qvam.sensor.last_id|6
rq|32|qvam.sensor.time_now|1700000001
rq|34|qvam.rtim.total_len|95
rq|34|qvam.rtim.element|/etc;/usr/bin;/var/log
rq|35|qvam.text|{"xdr":true}
rq|37|qvam.text|top=6
rq|38|qvam.text|top=7
rq|40|qvam.sensor.cmd_id|12
rq|40|qvam.sensor.request|isolate
rq|41|qvam.enable|1
rq|44|qvam.im.update|1
rq|44|qvam.ruleset_file|/opt/rules/im-3.xml
rq|46|qvam.im.db_path|/var/db/base.db
rq|46|qvam.im.db_key|******
rq|47|qvam.im.last_time|1700000000
rq|47|qvam.im.entity_type|1
rq|49|qvam.text|/var/quarantine/old-report.pdf
rsp|10|qvam.text|{"engine":"1.0.0","pattern":"20261222.1","running":true}
rsp|25|qvam.file|/var/opt/qv_agent/am/ac/inventory-100-50-2.json
rsp|28|qvam.ac.lockdown|1
rsp|28|qvam.ac.inventory_items_added|1200
rsp|28|qvam.ruleset_list|rs-7
rsp|29|qvam.ac.metrics_first|{"enabled":true,"lockdown":true,"inventoryItems":1200}
rsp|29|qvam.ac.metrics_second|allowed=1200;blocked=3
rsp|30|qvam.ac.num_processes|57
rsp|30|qvam.ac.fail_list|/usr/bin/nc,/tmp/a.out
rsp|40|qvam.text|{"cmdId":12,"result":"done","request":"isolate"}
rsp|45|qvam.im.baseline_items_added|4096
rsp|45|qvam.im.baseline_scan_time|1767225600
rsp|45|qvam.ruleset_list|im-default-2026.1;im-3
rsp|47|qvam.file|/var/opt/qv_agent/am/im/baseline-10-100.json
rsp|48|qvam.text|{"session":2,"sessionRejected":1,"sessionTotal":40,"sessionLastTime":1767225600,"scanTotal":350,"scanLastTime":1767225660}
EOF

# Every reply is paired with the request of its connection (same seq, the request's code); the
# only expert info of the session's frames is the note on the masked key of code 46 (a fragment
# of that request, when it came in pieces, has the note too).
fields "$capture" qvam.kind qvam.socket qvam.direction qvam.connection qvam.rq.seq qvam.rsp.seq \
  qvam.rq.code qvam.rsp.code qvam.rsp.request_in _ws.expert.message >"$work/pairs.txt"
requests=$(awk -F'|' '$2 == 1 && $3 == 1 && $4 == 1' "$work/pairs.txt" | wc -l)
replies=$(awk -F'|' '$2 == 1 && $3 == 1 && $4 == 2' "$work/pairs.txt" | wc -l)
[ "$replies" = "$requests" ] || fail "$requests requests, $replies replies"
awk -F'|' '
  $2 == 1 && $3 == 1 && $4 == 1 { seq[$1] = $6; code[$1] = $8; conn[$1] = $5 }
  $2 == 1 && $3 == 1 && $4 == 2 {
    r = $10
    if (r == "" || conn[r] != $5 || seq[r] != $7 || code[r] != $9) { print "frame " $1 ": " $0; bad = 1 }
  }
  END { exit bad }' "$work/pairs.txt" || fail "replies not paired with their requests"
experts=$(awk -F'|' '$2 != 2 && $11 != "" {print $8 ": " $11}' "$work/pairs.txt")  # fragments left out
[ "$experts" = "46: 6 bytes at offset 84 replaced by '*' (qvam-tap without --unmasked)" ] ||
  fail "expert infos of the session: $experts"

# Events: their names, and the line of each one as qvamctl events printed it.
fields "$capture" qvam.evt.type qvam.evt.name qvam.evt.line >"$work/events.txt"
for name in Am AcInventoryStarted AcEvent AcInventoryCompleted ImBaselineScanCompleted \
            ImScanForChangesComplete; do
  awk -F'|' -v n="$name" '$3 == n' "$work/events.txt" | grep -q . || fail "no event $name"
done
diff <(awk -F'|' '$2 != "" {print $4}' "$work/events.txt") <(grep -v 'event socket' "$work/event-lines.txt") ||
  fail "event lines differ from qvamctl events"

# ---- Crafted records -----------------------------------------------------------------------------
# A capture file of records the tap would write for a daemon that misbehaves, made by a few lines
# of Lua (lua5.3 has string.pack) so that each fault is exactly the one named.
cat >"$work/craft.lua" <<'EOF'
local out = assert(io.open(arg[1], "wb"))
local function pad4(s) return s .. string.rep("\0", (4 - #s % 4) % 4) end
local function block(t, body)
  return string.pack("<I4I4", t, 12 + #body) .. body .. string.pack("<I4", 12 + #body)
end
out:write(block(0x0A0D0D0A, string.pack("<I4I2I2i8", 0x1A2B3C4D, 1, 0, -1)))
out:write(block(1, string.pack("<I2I2I4I2I2", 147, 0, 0, 2, 4) .. "qvam" ..
                   string.pack("<I2I2", 9, 1) .. pad4("\6") .. string.pack("<I4", 0)))
local function record(socket, dir, kind, conn, payload)
  local data = "QVAM" .. string.pack("<BBBBI4I4I4I4", 1, socket, dir, kind, conn, 0, 0, 0) .. payload
  out:write(block(6, string.pack("<I4I4I4I4I4", 0, 0, 0, #data, #data) .. pad4(data)))
end
local function rq(seq, code, body, data_len)
  return string.pack("<I4I4i4", 1, seq, code) .. string.rep("\0", 48) ..
         string.pack("<I4I4", data_len or #body, 1) .. body
end
local function rsp(seq, body, data_len) return string.pack("<I4i4i4", seq, 0, data_len or #body) .. body end
local function evt(type, body, data_len)
  return string.pack("<I4I4i4", 1, 0, type) .. string.rep("\0", 48) .. string.pack("<I4I4", data_len, 1) .. body
end
-- 1-3 a reply with another seq; 4-5 a short reply header; 6-7 a request whose data_len is more than
-- its body; 8-9 a reply body shorter than its data_len; 10-11 a status record with a wrong
-- totalLen; 12-13 a closed connection without a reply; 14 an event whose data_len is too big;
-- 15-17 a request of code 21 (never sent) in a fragment, then whole, and its reply
record(1, 1, 1, 1, rq(7, 8, "")); record(1, 2, 1, 1, rsp(8, "")); record(1, 1, 4, 1, "")
record(1, 1, 1, 2, rq(9, 10, "")); record(1, 2, 5, 2, string.pack("<I4I2", 9, 0))
record(1, 1, 1, 3, rq(10, 19, "hello", 9)); record(1, 2, 1, 3, rsp(10, ""))
record(1, 1, 1, 4, rq(11, 10, "")); record(1, 2, 5, 4, rsp(11, "{}", 40))
record(1, 1, 1, 5, rq(12, 45, ""))
record(1, 2, 1, 5, rsp(12, string.pack("<I4", 0):rep(13) .. string.pack("<i4", 99)))
record(1, 1, 1, 6, rq(13, 3, "")); record(1, 1, 4, 6, "")
record(2, 1, 1, 7, evt(4, "", 0x80000000))
record(1, 1, 2, 8, rq(14, 21, ""):sub(1, 40)); record(1, 1, 1, 8, rq(14, 21, ""))
record(1, 2, 1, 8, rsp(14, ""))
out:close()
EOF
lua5.3 "$work/craft.lua" "$work/crafted.pcapng"
# Every record: its expert infos (a Lua error would be one) and the request code it decodes.
fields "$work/crafted.pcapng" _ws.expert.message qvam.rq.code qvam.fragment >"$work/crafted.txt"
diff - "$work/crafted.txt" <<'EOF' || fail "expert infos of the crafted records (above)"
1||8|
2|am_ipc sequence mismatch, expected 7 actual 8||
3|||
4||10|
5|reply header: 6 of 12 bytes; the plug-in fails the exchange||
6|data_len 9, but 5 body bytes|19|
7|||
8||10|
9|data_len 40, but the connection closed after 2 body bytes; the plug-in fails the exchange||
10||45|
11|the status record: totalLen 99, but the body is 56 bytes||
12||3|
13|the request in frame 12 had no reply; the plug-in fails the exchange||
14|data_len 2147483648 is above 2^31 - 1: the plug-in drops the connection||
15|||010000000e0000001500000000000000000000000000000000000000000000000000000000000000
16|code 21 is not in the catalogue|21|
17|||
EOF
echo "dissector: ok"
