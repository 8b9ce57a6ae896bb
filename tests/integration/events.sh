#!/usr/bin/env bash
# The event channel end to end: qvamctl events creates the plug-in's event socket and prints event
# lines; qv_am_sim connects to it and sends the events that follow the commands it answers (a
# queued scan ends with its results, an inventory build reports its progress), then a flood.
set -euo pipefail
build=$1
source "$(dirname "$0")/lib.sh"
fail_logs=(events.out sim.log)

# Without an agent object the socket is in the current directory.
cd "$work"
"$build/qvamctl" events --name it >"$work/events.out" 2>"$work/events.err" &
events=$!
wait_for "$work/events.out" '^event socket ' || fail "qvamctl events did not start"
[ "$(head -n 1 "$work/events.out")" = "event socket event_socket_it" ] || fail "socket path"
socket=$work/event_socket_it
[ -S "$socket" ] || fail "no socket file"
[ "$(stat -c %a "$socket")" = 775 ] || fail "socket file mode $(stat -c %a "$socket")"

start_sim --events "$socket"
out=$(ctl enqueue_scheduled vm-7)
exited enqueue_scheduled
[ "$out" = "status 0" ] || fail "enqueue_scheduled: $out"
wait_for "$work/events.out" '^vm-7 Am {"event":"scan_results","scan":"scheduled"' \
  || fail "no scan results"
grep -q '^vm-7 Am {"event":"scan_started","scan":"scheduled","uuid":"vm-7"}$' "$work/events.out" \
  || fail "no scan start"
grep -q '"detections":\[{"file":"/tmp/eicar.com"' "$work/events.out" || fail "body not whole"

out=$(ctl --mode 1 build_inventory 1)
exited build_inventory
[ "$out" = "status 0" ] || fail "build_inventory: $out"
wait_for "$work/events.out" '^0 AcInventoryCompleted {"uuid":"global","files":5120' \
  || fail "no inventory completion"
grep -q '^0 AcInventoryStarted na$' "$work/events.out" || fail "inventory start"
[ "$(grep -c '^0 AcEvent {"event":"inventory_progress"' "$work/events.out")" = 4 ] \
  || fail "inventory progress"
# In order: started, progress, completed.
order=$(grep -o '^0 Ac[A-Za-z]*' "$work/events.out" | uniq | tr '\n' ' ')
[ "$order" = "0 AcInventoryStarted 0 AcEvent 0 AcInventoryCompleted " ] || fail "order: $order"
stop_sim

# A new daemon after the first one went: the plug-in drops the old connection and takes the new.
start_sim --events "$socket" --flood 2000 --body-size 200
wait_for "$work/sim.log" 'flood done, 2000 events' || fail "flood not sent"
wait_for "$work/events.out" '^flood Am flood ' 2000 || fail "flood lines: \
$(grep -c '^flood Am' "$work/events.out")"
# Each flood event carries its number: all of them, once each, in order.
numbers=$(grep '^flood Am flood ' "$work/events.out" | cut -d' ' -f4 | awk '
  { if ($1 + 0 != NR - 1) bad = 1 } END { print (bad ? "out of order" : NR) }')
[ "$numbers" = 2000 ] || fail "flood events: $numbers"
stop_sim

# SIGTERM ends qvamctl events cleanly; it removes its socket file.
kill -TERM "$events"
wait "$events" || fail "qvamctl events exit status $?"
events=""
[ -e "$socket" ] && fail "socket file left behind"
echo "events: ok"
