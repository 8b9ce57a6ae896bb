#!/usr/bin/env bash
# qv_am_sim --replay: the demo's agent conversation (scripts/demo.d/agent.lua under qva-agent)
# captured by qvam-tap on both sockets, then replayed: the same script gets the same transcript
# and the replay logs the same requests and events; a changed script is stopped at its first
# differing request; captured requests that never come are counted when the replay is stopped.
set -euo pipefail
build=$1
source "$(dirname "$0")/lib.sh"
cd "$(dirname "$0")/../.."
export LANG=C.UTF-8
fail_logs=(sim.log tap.log captured.txt replay.log replay.err replayed.txt)

# The demo's agent with HOME at $2 (the home directory goes into the machine's configuration).
agent() {  # OUT HOME
  "$build/qva-agent" --workdir "$work/" --env HOME="$2" --env LOGDIR=/var/log/app \
    --env DATA=/srv/data scripts/demo.d/agent.lua >"$work/$1" 2>&1
}
# qvam-tap on the plug-in's command path in front of the daemon's socket, writing $work/NAME.pcapng.
tap_start() {  # NAME [ARG...]
  local name=$1
  shift
  "$build/qvam-tap" --listen /var/opt/qv_agent/am/am_cmd_socket --to "$work/daemon_socket" "$@" \
    --pcap "$work/$name.pcapng" --out "$work/$name.dump" 2>"$work/tap.log" &
  tap=$!
  pids+=("$tap")
  wait_for "$work/tap.log" "listening on /var/opt/qv_agent/am/am_cmd_socket" \
    || fail "qvam-tap is not listening"
}
tap_stop() {
  local rc=0
  kill -TERM "$tap"
  wait "$tap" || rc=$?
  [ "$rc" = 0 ] || fail "qvam-tap exited with status $rc"
  rm -f "$work/tap.log"
}
# The replay of $work/NAME.pcapng in the background, logging to $work/LOG.log and LOG.err; its
# pid in $sim.
replay() {  # NAME LOG [ARG...]
  local name=$1 log=$2
  shift 2
  "$build/qv_am_sim" --replay "$work/$name.pcapng" "$@" >"$work/$log.log" 2>"$work/$log.err" &
  sim=$!
  wait_for "$work/$log.log" listening || fail "the replay is not listening after 5 s"
}
stopped() {  # STATUS: SIGTERM to $sim, which must exit with STATUS
  local rc=0
  kill -TERM "$sim"
  wait "$sim" || rc=$?
  sim=""
  [ "$rc" = "$1" ] || fail "the replay exited with status $rc on SIGTERM, expected $1"
}

# The capture: the daemon on a socket of its own, the tap on the plug-in's command path and
# between the daemon and the plug-in's event socket.
mkdir -p /var/opt/qv_agent/am
start_sim --socket "$work/daemon_socket" --events "$work/tap_events"
tap_start demo --event-listen "$work/tap_events" --event-to "$work/event_socket_am"
wait_for "$work/tap.log" listening 2 || fail "qvam-tap is not listening on the event socket"
agent captured.txt /home/alice || fail "the agent failed against the daemon"
grep -qF "event thread joined: true" "$work/captured.txt" || fail "the captured run did not end"
stop_sim
tap_stop

# The replay, answering the same script on the plug-in's path, without the tap.
replay demo replay --events "$work/event_socket_am"
agent replayed.txt /home/alice || fail "the agent failed against the replay"
stopped 0
[ ! -s "$work/replay.err" ] || fail "the replay reported something"
# The event thread's lines ("[event] ...") and the main thread's, each in its own order: where
# an event line falls between the main thread's lines varies from run to run, with or without
# the replay (the scheduled scan's results against "enqueue_manual -> 0").
for filter in -v ""; do
  diff -u <(grep $filter -F '[event]' "$work/captured.txt") \
    <(grep $filter -F '[event]' "$work/replayed.txt") || fail "the replayed transcript differs"
done
# The same requests with the same answers, and the same events (each log in its own order).
for kind in request event; do
  diff <(grep "^$kind " "$work/sim.log") <(grep "^$kind " "$work/replay.log") \
    || fail "the replay's ${kind}s differ from the daemon's"
done
grep -q '^request .* code=2 name=set_config ' "$work/replay.log" || fail "no set_config replayed"
grep -q '^event type=2 name=agent_event ' "$work/replay.log" || fail "no events replayed"

# A changed script: another home directory changes the body of set_config. The replay reports
# that request and exits with status 1; the plug-in sees the connection closed (status -1).
fail_logs=(changed.log changed.err changed.txt)
replay demo changed --events "$work/event_socket_am"
agent changed.txt /home/bob &
pids+=("$!")
rc=0
wait "$sim" || rc=$?  # the script itself then waits for events that do not come
sim=""
[ "$rc" = 1 ] || fail "the replay of a changed script exited with status $rc"
n=$(requests)
for expected in \
  "qv_am_sim: replay: request 2 of $n differs from the capture" \
  "  expected: code 2 set_config, uuid 4c4c4544-0031-4410-8051-b4c04f4d3132, body " \
  "  received: code 2 set_config, uuid 4c4c4544-0031-4410-8051-b4c04f4d3132, body " \
  "  first difference at byte "; do
  grep -qF -- "$expected" "$work/changed.err" || fail "missing in the report: $expected"
done
# The bytes around it: the captured "alice" against the live "bob".
grep -qE '^  expected [0-9a-f]{8} .*\[61\] 6c 69 63 65' "$work/changed.err" \
  || fail "the report does not show the captured bytes"
grep -qE '^  received [0-9a-f]{8} .*\[62\] 6f 62' "$work/changed.err" \
  || fail "the report does not show the received bytes"
wait_for "$work/changed.txt" "status -1 (the daemon logs" || fail "set_config did not fail"

# Stopped before any request came: every captured request is counted as never come.
fail_logs=(idle.log idle.err)
replay demo idle
stopped 1
grep -qF "qv_am_sim: replay: $n of $n captured requests never came, the first request 1 of $n: code 1 set_global_config" \
  "$work/idle.err" || fail "the requests left are not reported"

# The IM migration key, masked in the capture, matches any key of its length; a request the
# captured daemon closed unanswered is closed unanswered.
fail_logs=(sim.log tap.log masked.log masked.err ctl.err)
rm -f "$work/ctl.err"
start_sim --socket "$work/daemon_socket"
tap_start masked
expect "im_migrate_baseline" "status 0" "$(ctl --mode 1 im_migrate_baseline /var/db/base.db secret)"
stop_sim
start_sim --socket "$work/daemon_socket" --fault drop
expect "dropped get_qvva_status" "(empty)" "$(ctl get_qvva_status)" 1
stop_sim
tap_stop
"$build/qvam-tap" --pcap-print "$work/masked.pcapng" | grep -q ' frame, 92 bytes, masked 84+6$' \
  || fail "the tap did not mask the key"
replay masked masked
expect "the replayed migration" "status 0" "$(ctl --mode 1 im_migrate_baseline /var/db/base.db 0ther!)"
expect "the replayed drop" "(empty)" "$(ctl get_qvva_status)" 1
stopped 0
grep -q '^request seq=0 code=46 name=im_migrate_baseline .* -> status=0 len=0' "$work/masked.log" \
  || fail "the migration's answer is not logged"
grep -q '^request seq=0 code=10 .* -> closed without a reply, as captured$' "$work/masked.log" \
  || fail "the unanswered request is not logged"

# Options that would change the replies are refused.
fail_logs=(usage.err)
rc=0
"$build/qv_am_sim" --replay "$work/demo.pcapng" --fault drop 2>"$work/usage.err" || rc=$?
[ "$rc" = 2 ] || fail "--fault with --replay: status $rc"
grep -qF -- "--fault cannot go with --replay" "$work/usage.err" || fail "--fault with --replay"
echo "replay: ok"
