#!/usr/bin/env bash
# A flood of a million events from qv_am_sim into the plug-in's event reader: every event read
# once, in order and whole, and the reader's descriptors where they started.
set -euo pipefail
build=$1
count=${FLOOD_EVENTS:-1000000}
work=$(mktemp -d)
reader="" sim=""
trap '[ -n "$sim" ] && kill $sim 2>/dev/null; [ -n "$reader" ] && kill $reader 2>/dev/null; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; cat "$work/reader.out" "$work/sim.log" 2>/dev/null; exit 1; }

cd "$work"
"$build/qvam-load" --events "$count" --name flood >"$work/reader.out" 2>&1 &
reader=$!
for _ in $(seq 50); do [ -S "$work/event_socket_flood" ] && break; sleep 0.1; done
[ -S "$work/event_socket_flood" ] || fail "the reader made no event socket within 5 s"
"$build/qv_am_sim" --quiet --socket "$work/cmd" --events "$work/event_socket_flood" \
  --flood "$count" >"$work/sim.log" 2>&1 &
sim=$!
wait $reader || fail "reader"
reader=""
# The daemon has sent all by now; it may have ended on its own, else SIGTERM ends it cleanly.
kill -TERM $sim 2>/dev/null || true
wait $sim || fail "daemon exit status"
sim=""
grep -q "^qvam-load: $count of $count events read .* 0 garbled or out of order" "$work/reader.out" \
  || fail "events"
fds=$(sed -n 's/.*descriptors \([0-9]*\) -> \([0-9]*\),.*/\1 \2/p' "$work/reader.out")
[ "${fds% *}" = "${fds#* }" ] || fail "descriptors $fds"
echo "flood: ok ($(grep 'events read' "$work/reader.out"))"
