#!/usr/bin/env bash
# qvamctl's operator surface against qv_am_sim: --json objects that a strict reader accepts and
# that carry the same fields as the text lines, exact 64-bit numbers, escaped and non-UTF-8
# texts, JSON lines of the event tail, qvamctl trace against the records it describes, help for
# every command and request code, suggestions and one-line errors, and a daemon that stalls.
set -euo pipefail
build=$1
source "$(dirname "$0")/lib.sh"
# This script's own ctl and expect (in place of lib.sh's): exit statuses of ctl other than the one
# it was told to expect, which every check and the end of the script look at: a qvamctl that
# prints the right thing and then crashes fails.
statuses() { [ ! -s "$work/bad-status" ] || fail "$(cat "$work/bad-status")"; }
expect() {  # NAME EXPECTED ACTUAL
  statuses
  [ "$3" = "$2" ] || fail "$1: expected [$2], got [$3]"
}

# A strict reader of one JSON value per line (lua5.3 has no JSON library of its own). With KEY it
# prints the top-level member KEY (strings decoded, numbers as written, arrays one element a
# line); without, the top-level keys in order. Anything that is not JSON, or not valid UTF-8, or
# an object with a key twice, ends it with status 1.
cat >"$work/json.lua" <<'EOF'
local text, pos = io.read("l"), 1
local function fail(why)
  io.stderr:write("not JSON (" .. why .. " at byte " .. pos .. "): " .. tostring(text) .. "\n")
  os.exit(1)
end
if text == nil then fail("no line") end
if utf8.len(text) == nil then fail("not UTF-8") end
local function skip() pos = text:find("[^ \t\r\n]", pos) or #text + 1 end
local escapes = { ['"'] = '"', ['\\'] = '\\', ['/'] = '/', b = '\b', f = '\f', n = '\n',
                  r = '\r', t = '\t' }
local value
local function string_value()
  pos = pos + 1
  local out = {}
  while true do
    local c = text:sub(pos, pos)
    if c == "" then fail("unterminated string") end
    if c == '"' then pos = pos + 1; return table.concat(out) end
    if c:byte() < 0x20 then fail("control character in a string") end
    if c == "\\" then
      local e = text:sub(pos + 1, pos + 1)
      if escapes[e] then
        out[#out + 1] = escapes[e]; pos = pos + 2
      elseif e == "u" and text:sub(pos + 2, pos + 5):match("^%x%x%x%x$") then
        out[#out + 1] = utf8.char(tonumber(text:sub(pos + 2, pos + 5), 16)); pos = pos + 6
      else
        fail("bad escape")
      end
    else
      out[#out + 1] = c; pos = pos + 1
    end
  end
end
function value()
  skip()
  local c = text:sub(pos, pos)
  if c == "{" then
    local object, keys = {}, {}
    pos = pos + 1; skip()
    if text:sub(pos, pos) == "}" then pos = pos + 1; return { object = object, keys = keys } end
    while true do
      skip()
      if text:sub(pos, pos) ~= '"' then fail("key expected") end
      local key = string_value()
      if object[key] ~= nil then fail("key " .. key .. " twice") end
      skip()
      if text:sub(pos, pos) ~= ":" then fail("':' expected") end
      pos = pos + 1
      object[key] = value(); keys[#keys + 1] = key
      skip()
      local d = text:sub(pos, pos); pos = pos + 1
      if d == "}" then return { object = object, keys = keys } end
      if d ~= "," then fail("',' or '}' expected") end
    end
  elseif c == "[" then
    local array = {}
    pos = pos + 1; skip()
    if text:sub(pos, pos) == "]" then pos = pos + 1; return { array = array } end
    while true do
      array[#array + 1] = value(); skip()
      local d = text:sub(pos, pos); pos = pos + 1
      if d == "]" then return { array = array } end
      if d ~= "," then fail("',' or ']' expected") end
    end
  elseif c == '"' then
    return { text = string_value() }
  end
  for _, literal in ipairs({ "true", "false", "null" }) do
    if text:sub(pos, pos + #literal - 1) == literal then
      pos = pos + #literal; return { text = literal }
    end
  end
  local number = text:match("^-?%d+%.?%d*[eE]?[-+]?%d*", pos)
  if number == nil or not (number:match("^-?0$") or number:match("^-?[1-9]%d*$") or
                           number:match("^-?%d+%.%d+$")) then
    fail("value expected")
  end
  pos = pos + #number
  return { text = number }
end
local root = value(); skip()
if pos <= #text then fail("trailing bytes") end
if root.keys == nil then fail("not an object") end
local key = arg[1]
if key == nil then print(table.concat(root.keys, " ")); os.exit(0) end
local member = root.object[key]
if member == nil then io.stderr:write("no member " .. key .. "\n"); os.exit(1) end
if member.array then
  for _, element in ipairs(member.array) do print(element.text) end
elseif member.text then
  io.write(member.text, "\n")
else
  print("object")
end
EOF
jkeys() { lua5.3 "$work/json.lua" <<<"$1"; }
jget() { lua5.3 "$work/json.lua" "$2" <<<"$1"; }

# The event tail first, so that the daemon can connect to it.
cd "$work"
"$build/qvamctl" --json events --name j >"$work/events.out" 2>"$work/events.err" &
events=$!
wait_for "$work/events.out" eventSocket || fail "qvamctl --json events did not start"
expect "event socket record" event_socket_j \
  "$(jget "$(head -n 1 "$work/events.out")" eventSocket)"
start_sim --events "$work/event_socket_j"

# qvamctl ARG...; its exit status must be $status (default 0; 1 for a status other than 0, an
# empty text or an error, as qvamctl documents).
ctl() {
  local rc=0
  "$build/qvamctl" "$@" 2>>"$work/ctl.err" || rc=$?
  [ "$rc" = "${status:-0}" ] ||
    echo "qvamctl $*: exit status $rc, expected ${status:-0}" >>"$work/bad-status"
}

# A record: the same fields in the same order as the text lines, flags as booleans, times exact
# even beyond 2^53.
expect set_ac_config '{"status":0}' \
  "$(ctl --json --mode 1 set_ac_config 1 1 0 18446744073709551615 9007199254740993)"
out=$(ctl --json --mode 1 get_ac_status)
text=$(ctl --mode 1 get_ac_status)
expect "get_ac_status keys" "$(cut -d' ' -f1 <<<"$text" | tr '\n' ' ' | sed 's/ $//')" \
  "$(jkeys "$out")"
expect "status" 0 "$(jget "$out" status)"
expect "lockdown" true "$(jget "$out" lockdown)"
expect "autoAuthorize" false "$(jget "$out" autoAuthorize)"
expect "start time" 18446744073709551615 "$(jget "$out" autoAuthorizeStartTime)"
expect "end time" 9007199254740993 "$(jget "$out" autoAuthorizeEndTime)"
grep -qx 'autoAuthorizeStartTime 18446744073709551615' <<<"$text" || fail "text start time"
expect "rulesetList" "" "$(jget "$out" rulesetList)"

out=$(ctl --json --mode 1 im_get_status)
expect "im_get_status keys" "status buildingBaseline scanningForChanges baselineExists \
importingRuleset baselineItemsAdded baselineBytesAdded baselineItemsVisited baselineScanTime \
rulesetError migrationComplete rulesetList" "$(jkeys "$out")"
expect "baselineExists" false "$(jget "$out" baselineExists)"
expect "im rulesetList" im-default-2026.1 "$(jget "$out" rulesetList)"

# A skipped record command: the status alone, exit status 1.
set +e
out=$("$build/qvamctl" --json im_get_status); rc=$?
set -e
[ "$out" = '{"status":-1}' ] && [ $rc = 1 ] || fail "skipped im_get_status: $out ($rc)"

# A table: the SAP counters, and its error as a member.
out=$(ctl --json --mode 1 sap.status)
expect "sap.status keys" "session sessionRejected sessionTotal sessionLastTime scanTotal \
scanLastTime" "$(jkeys "$out")"
expect "scanTotal" 350 "$(jget "$out" scanTotal)"
expect "sap not ready" "Anti-Malware service not ready" \
  "$(jget "$(status=1 ctl --json sap.status)" error)"
expect "ac_check_running_processes" "57 2 /usr/bin/nc,/tmp/a.out" "$(
  out=$(ctl --json --mode 1 ac_check_running_processes)
  echo "$(jget "$out" numProcesses) $(jget "$out" numFails) $(jget "$out" failList)")"

# Texts: a reply that is JSON itself goes in as a string, decoded it is the text line; quotes,
# backslashes and a byte that is not UTF-8 still give valid JSON.
expect get_qvva_status "$(ctl get_qvva_status)" "$(jget "$(ctl --json get_qvva_status)" text)"
out=$(ctl --json --mode 1 handle_sensor_cmd 7 'say "a\b"')
expect "escaped response" "$(ctl --mode 1 handle_sensor_cmd 7 'say "a\b"' | tail -n 1)" \
  "$(jget "$out" response)"
out=$(ctl --json notify vm-1 x)
expect notify 0 "$(jget "$out" status)"
out=$(ctl --json --mode 1 handle_sensor_cmd 7 $'caf\xe9')
[ "$(jget "$out" response)" = '{"cmdId":7,"result":"done","request":"caf'$'\xef\xbf\xbd"}' ] \
  || fail "a byte that is not UTF-8 becomes U+FFFD: $out"
expect "empty text" '{"text":""}' "$(status=1 ctl --json get_status vm-1)"
expect "nothing to print" '{}' "$(ctl --json shutdown)"

# The event tail as JSON lines: scan results name the file that went into the quarantine; it
# comes back once, then it is no longer there.
expect enqueue_manual '{"status":0}' "$(ctl --json enqueue_manual vm-q)"
wait_for "$work/events.out" 'scan_results' || fail "no scan results event"
tail -n +2 "$work/events.out" | while IFS= read -r line; do
  jget "$line" event >/dev/null || fail "event line is not a JSON record: $line"
done
results=$(grep scan_results "$work/events.out")
event=$(jget "$results" event)
[ "${event%% *}" = vm-q ] || fail "event uuid: $event"
file=$(sed -n 's/.*"detections":\[{"file":"\([^"]*\)".*"action":"quarantine".*/\1/p' <<<"$event")
[ -n "$file" ] || fail "no quarantined file in: $event"
expect "restore" '{"status":0}' "$(ctl --json restore_quarantinedFile vm-q "$file")"
expect "delete after restore" '{"status":404}' \
  "$(status=1 ctl --json delete_quarantinedFile vm-q "$file")"
kill -TERM "$events"
wait "$events" || fail "qvamctl events exit status"
events=""

# One event: get_event takes the daemon's next event on a socket of its own, or none in time.
"$build/qvamctl" --json get_event --name j 5000 >"$work/one.out" 2>>"$work/ctl.err" &
one=$!
for _ in $(seq 100); do [ -S "$work/event_socket_j" ] && break; sleep 0.05; done
ctl --mode 1 im_build_baseline >/dev/null
wait $one || fail "get_event exit status"
expect "get_event" '0 ImBaselineScanCompleted {"uuid":"global","entities":2048}' \
  "$(jget "$(cat "$work/one.out")" event)"
set +e
out=$("$build/qvamctl" get_event --name none 100); rc=$?
set -e
[ "$out" = "(empty)" ] && [ $rc = 1 ] || fail "get_event time-out: $out ($rc)"

# qvamctl trace: the switches, the state read from the environment, and a record in the format
# it tells of.
out=$(env -u QVA_TRACE -u QVA_TRACE_FILE "$build/qvamctl" trace)
grep -qx 'component AM' <<<"$out" || fail "trace component"
grep -qx 'record AM SOURCE:LINE FUNCTION: MESSAGE' <<<"$out" || fail "trace record format"
for switch in 'QVA_TRACE=AM' 'QVA_TRACE_FILE=PATH' 'qvamctl --trace'; do
  grep -q "^enable $switch: " <<<"$out" || fail "trace does not tell of $switch"
done
grep -qx 'QVA_TRACE (unset)' <<<"$out" && grep -qx 'enabled 0' <<<"$out" || fail "trace off"
out=$(env -u QVA_TRACE "$build/qvamctl" --trace trace)
grep -qx 'enabled 1' <<<"$out" || fail "--trace"
out=$(QVA_TRACE=AM QVA_TRACE_FILE=$work/am.trace "$build/qvamctl" --json trace)
expect "QVA_TRACE" AM "$(jget "$out" QVA_TRACE)"
expect "enabled" true "$(jget "$out" enabled)"
expect "destination" "$work/am.trace (created, then appended)" "$(jget "$out" destination)"
out=$(env -u QVA_TRACE "$build/qvamctl" --json trace)
expect "unset variable" null "$(jget "$out" QVA_TRACE)"
QVA_TRACE=AM QVA_TRACE_FILE=$work/am.trace "$build/qvamctl" scan_cancel vm-1 >/dev/null
record='AM qva/plugins/am/qvam/amInterface:[0-9]+ qvam_scan_cancel: KELT RPC is not ready, skip to'
grep -Eqx "$record send qvam_scan_cancel." "$work/am.trace" || fail "no such record"

# Help: every command tells its arguments, what it calls, sends and prints; together they name
# every request code.
names=$("$build/qvamctl" --help | sed -n '/^Commands:/,/^$/p' |
  sed -n 's/^  \([A-Za-z_.][A-Za-z_.]*\).*/\1/p')
[ "$(wc -l <<<"$names")" -ge 70 ] || fail "command list: $names"
for name in $names; do
  "$build/qvamctl" "$name" --help >"$work/help" || fail "$name --help"
  head -n 1 "$work/help" | grep -q "^usage: qvamctl $name" || fail "$name usage line"
  grep -q '^  sends:  ' "$work/help" || fail "$name: no sends"
  grep -q '^  prints: ' "$work/help" || fail "$name: no prints"
done
"$build/qvamctl" --help-all | tr '\n' ' ' | tr -s ' ' >"$work/all"
for code in $(seq 1 20) $(seq 22 51); do
  grep -qi "code $code (" "$work/all" || fail "no command sends code $code"
done
# ... and each command function that the plug-in exports is called by a command.
exported=$(nm -DC --defined-only "$build/qvsp.so" |
  sed -n 's/^[0-9a-f]* T \(qvam_[A-Za-z_]*\|scan_sync_error_report\)[[(].*/\1/p' | sort -u)
[ "$(wc -l <<<"$exported")" -ge 70 ] || fail "exported functions: $exported"
for function in $exported; do
  grep -Eq "calls: ([A-Za-z_]+, )*$function[ ,]" "$work/all" || fail "no command calls $function"
done

# Unknown commands: up to three nearest names, the closest first; one line, exit status 2.
set +e
"$build/qvamctl" --json enqueue_schedule vm >"$work/out" 2>"$work/err"; rc=$?
set -e
[ $rc = 2 ] && [ ! -s "$work/out" ] && [ "$(wc -l <"$work/err")" = 1 ] || fail "unknown: $rc"
grep -q '(did you mean enqueue_scheduled' "$work/err" || fail "nearest first: $(<"$work/err")"
rc=0; "$build/qvamctl" status 2>"$work/err" || rc=$?
[ $rc = 2 ] || fail "unknown command status: exit status $rc"
expect "three suggestions" \
  "qvamctl: unknown command status (did you mean get_status, sap.status or get_ac_status?)" \
  "$(<"$work/err")"

# A bad argument: one line naming the command and the argument, exit status 2, nothing sent.
before=$(requests)
set +e
"$build/qvamctl" --json --mode 1 get_inventory 1 many 2 >"$work/out" 2>"$work/err"; rc=$?
set -e
[ $rc = 2 ] && [ ! -s "$work/out" ] || fail "bad argument: exit status $rc, $(cat "$work/out")"
line='qvamctl: get_inventory: LIMIT takes a number from 0 to 18446744073709551615, not "many"'
expect "bad argument line" "$line (see qvamctl get_inventory --help)" "$(cat "$work/err")"
rc=0; "$build/qvamctl" --mode 1 set_ac_config yes 1 0 2>"$work/err" || rc=$?
[ $rc = 2 ] || fail "a flag of yes: exit status $rc"
grep -q 'ENABLED takes 0 or 1, not "yes"' "$work/err" || fail "flag error: $(cat "$work/err")"
[ "$(requests)" = "$before" ] || fail "a command with a bad argument was sent"
set +e
"$build/qvamctl" --timeout 0 get_scanmode 2>"$work/err"; rc=$?
set -e
[ $rc = 2 ] && [ "$(wc -l <"$work/err")" = 1 ] || fail "--timeout 0: $rc"
kill -TERM "$sim"; wait "$sim" || fail "daemon exit status"; sim=""

# No daemon: the plug-in's log record is qvamctl's one error line.
set +e
out=$("$build/qvamctl" --json enqueue_scheduled vm-1 2>"$work/err"); rc=$?
set -e
[ "$out" = '{"status":-1}' ] && [ $rc = 1 ] || fail "daemon down: $out ($rc)"
[ "$(wc -l <"$work/err")" = 1 ] && grep -q '^qvamctl: enqueue_scheduled: amsocket open (' \
  "$work/err" || fail "daemon down error line: $(<"$work/err")"

# A daemon that never answers: --timeout bounds the wait, and the command fails as status -1.
start_sim --fault stall
set +e
out=$("$build/qvamctl" --json --timeout 1 enqueue_scheduled vm-1 2>/dev/null); rc=$?
set -e
[ "$out" = '{"status":-1}' ] && [ $rc = 1 ] || fail "stalled daemon: $out ($rc)"
grep -q 'fault: stalled on request' "$work/sim.log" || fail "the request did not reach the daemon"
statuses
echo "qvamctl_json: ok"
