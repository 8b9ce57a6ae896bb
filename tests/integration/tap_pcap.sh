#!/usr/bin/env bash
# qvam-tap --pcap: qv_am_sim behind the tap on both sockets (commands from qvamctl, events to
# qvamctl events), the capture read back with --pcap-print: one sequence of connection numbers,
# every connection opened and closed, the records' sockets and directions, a request written in
# two pieces as fragments, the IM migration key masked in the dump and the capture (and kept with
# --unmasked); --pcap-from of the text dump gives the frames of the live capture.
set -euo pipefail
build=$1
source "$(dirname "$0")/lib.sh"
fail_logs=(tap.log live.txt live.print sim.log)
tap=$build/qvam-tap
key=k3y-0f-the-baseline
cmd_socket=/var/opt/qv_agent/am/am_cmd_socket
mkdir -p "$(dirname "$cmd_socket")"
cd "$work" # qvamctl events makes its socket here: ./event_socket_am

"$build/qvamctl" events >events.out 2>events.err &
pids+=($!)
wait_for events.out '^event socket ' || fail "qvamctl events did not start"
"$tap" --listen "$cmd_socket" --to "$work/daemon_socket" --event-listen "$work/tap_events" \
  --event-to "$work/event_socket_am" --out live.txt --pcap live.pcap 2>tap.log &
tap_pid=$!
pids+=("$tap_pid")
wait_for tap.log listening 2 || fail "the tap did not start"
start_sim --socket "$work/daemon_socket" --events "$work/tap_events"

ctl() { "$build/qvamctl" --mode 1 "$@" >>ctl.out 2>&1 || fail "qvamctl $*: status $?"; }
ctl enqueue_scheduled vm-7
wait_for events.out '^vm-7 Am {"event":"scan_results"' || fail "no scan results"
ctl im_migrate_baseline /var/db/base.db "$key"
ctl get_qvva_status

# A request written in two pieces, cut inside the key: the first piece is sent, and the second
# once the capture holds the first as a fragment.
perl -MIO::Socket::UNIX -e '
  my ($path, $tap, $pcap, $key) = @ARGV;
  my $s = IO::Socket::UNIX->new(Type => SOCK_STREAM(), Peer => $path) or die "connect: $!";
  my $body = "/var/db/two.db\0$key\0\0";
  my $request = pack("VVV", 1, 9, 46) . ("\0" x 48) . pack("VV", length $body, 1) . $body;
  my $cut = 68 + 20;
  syswrite($s, substr($request, 0, $cut)) or die "write: $!";
  for (1 .. 100) { last if `$tap --pcap-print $pcap` =~ / fragment, /; select(undef, undef, undef, 0.05); }
  syswrite($s, substr($request, $cut)) or die "write: $!";
  sysread($s, my $reply, 12) == 12 or die "no reply";
' "$cmd_socket" "$tap" live.pcap "$key" || fail "the request in two pieces"

wait_for live.txt 'closed$' 4 || fail "not every command connection closed"
kill -TERM "$tap_pid"
wait "$tap_pid" || fail "qvam-tap exit status $?"

"$tap" --pcap-print live.pcap >live.print || fail "--pcap-print: status $?"
# The record lines without their times: "connection N SOCKET [ARROW] KIND[, ...]".
records() { grep -v '^[0-9a-f]\{8\}  \|^\*$' "$1" | cut -d' ' -f2-; }
records live.print >live.records

# One sequence of numbers over both sockets: 1..N, each opened once on one socket; the event
# connection is the only one on the event socket and stays open.
opened=$(grep ' opened$' live.records | awk '{ print $2 }' | tr '\n' ' ')
[ "$opened" = "$(seq -s ' ' 1 "$(echo "$opened" | wc -w)") " ] || fail "connection numbers: $opened"
[ "$(grep -c ' opened$' live.records)" = 5 ] || fail "5 connections (4 commands, 1 events)"
[ "$(grep -c '^connection [0-9]* event opened$' live.records)" = 1 ] || fail "one event connection"
event_conn=$(awk '$3 == "event" && $4 == "opened" { print $2 }' live.records)
while read -r n; do
  grep -q "^connection $n command closed$" live.records || fail "connection $n not closed"
  grep -q "^connection $n command <- frame, " live.records || fail "connection $n: reply"
  grep -q "^connection $n command -> frame, " live.records || fail "connection $n: request"
done < <(awk '$3 == "command" && $4 == "opened" { print $2 }' live.records)
# Events come from the connecting side (qv_am_sim): scan_started and scan_results.
[ "$(grep -c "^connection $event_conn event -> frame, " live.records)" = 2 ] ||
  fail "two events on connection $event_conn"
grep -q ' event <- \| command -> incomplete\| event closed' live.records && fail "stray records"

# The request in pieces: two fragments (the key cut between them, masked in each), then the
# whole request with its key masked.
grep -A3 ' -> fragment, 88 bytes, masked 83+5$' live.records >pieces ||
  fail "first fragment (68-byte header, the path and 5 bytes of the key)"
sed -n 2p pieces | grep -q ' -> fragment, 16 bytes, masked 0+14$' || fail "second fragment"
sed -n 3p pieces | grep -q ' -> frame, 104 bytes, masked 83+19$' || fail "the whole request"
[ "$(grep -c ' -> frame, 10[45] bytes, masked 8[34]+19$' live.records)" = 2 ] ||
  fail "both migration requests masked"
mask=$(printf '%*s' ${#key} '' | tr ' ' '*')
"$tap" --pcap-from live.txt --pcap asis.pcap --unmasked # the dump's bytes as they are
grep -qaF "$mask" asis.pcap || fail "no masked key in the text dump"
for file in live.txt live.pcap live.print; do
  ! grep -qa -- "$key" "$file" || fail "the key in $file"
  ! grep -qa -- "${key:0:5}" "$file" || fail "the key's first piece in $file"
done

# --pcap-from of the text dump: the same frames (all but the fragments, which a dump has not),
# 1 ms apart from 0.
"$tap" --pcap-from live.txt --pcap from.pcap || fail "--pcap-from: status $?"
"$tap" --pcap-print from.pcap >from.print
head -n 1 from.print | grep -q '^0\.000000 connection 1 command opened$' || fail "synthetic times"
sed -n 2p from.print | grep -q '^0\.001000 ' || fail "times 1 ms apart"
# Every record but the fragments, without its time, with its rows.
unpieced() {
  awk '/^[0-9]+\.[0-9]+ connection / { keep = !/ fragment, /; if (keep) { $1 = ""; print }; next }
       keep' "$1"
}
unpieced live.print >live.frames
unpieced from.print >from.frames
cmp -s live.frames from.frames || fail "--pcap-from differs: $(diff live.frames from.frames | head)"

# A dump of one pair with --frames event: its connection on the event socket, the same events.
awk -v n="$event_conn" '/^== connection / { keep = $3 == n } keep' live.txt |
  sed 's/ opened on the event socket$/ opened/' >events.txt
"$tap" --pcap-from events.txt --pcap events.pcap
"$tap" --pcap-print events.pcap >events.print
[ "$(grep -c '^0\.[0-9]* connection [0-9]* command ' events.print)" = 0 ] || fail "events.txt sockets"
on_socket() { awk -v s="$1" '/^ connection / { keep = $3 == s } keep' "$2"; }
unpieced events.print >events.frames
[ "$(grep -c ' event -> frame, ' events.frames)" = 2 ] || fail "the events of events.txt"
on_socket event live.frames | cmp -s - events.frames ||
  fail "--pcap-from of an event dump: $(on_socket event live.frames | diff - events.frames | head)"

# A tap of the command socket alone with ARG..., writing NAME.txt and NAME.pcap, through which
# one migration request passes; stopped once the dump shows its connection closed.
migration_through_tap() {  # NAME ARG...
  local name=$1
  shift
  "$tap" --listen "$cmd_socket" --to "$work/daemon_socket" --out "$name.txt" --pcap "$name.pcap" \
    "$@" 2>"tap-$name.log" &
  tap_pid=$!
  pids+=("$tap_pid")
  wait_for "tap-$name.log" listening || fail "the $name tap did not start"
  ctl im_migrate_baseline /var/db/base.db "$key"
  wait_for "$name.txt" 'closed$' || fail "the $name tap's connection did not close"
  kill -TERM "$tap_pid"
  wait "$tap_pid" || fail "qvam-tap exit status $?"
}

# --frames none: each direction whole at the end, as incomplete records, the key masked.
migration_through_tap none --frames none
"$tap" --pcap-print none.pcap | records /dev/stdin >none.records
printf '%s\n' "connection 1 command opened" \
  "connection 1 command -> incomplete, 105 bytes, masked 84+19" \
  "connection 1 command <- incomplete, 12 bytes" "connection 1 command closed" | diff - none.records ||
  fail "--frames none records"
! grep -qa -- "${key:0:5}" none.txt || fail "the key in the --frames none dump"
"$tap" --pcap-from none.txt --pcap none-again.pcap
cmp -s <("$tap" --pcap-print none.pcap | unpieced /dev/stdin) \
  <("$tap" --pcap-print none-again.pcap | unpieced /dev/stdin) || fail "--pcap-from of --frames none"

# --unmasked keeps the key, in the dump and the capture; --pcap-from masks it unless told not to.
migration_through_tap plain --unmasked
for file in plain.txt plain.pcap; do grep -qa -- "${key:0:8}" "$file" || fail "no key in $file"; done
"$tap" --pcap-print plain.pcap | grep -q ' -> frame, 1[0-9]* bytes$' || fail "a mask in plain.pcap"
"$tap" --pcap-from plain.txt --pcap again.pcap
! grep -qa -- "${key:0:5}" again.pcap || fail "--pcap-from left the key"
"$tap" --pcap-from plain.txt --pcap again.pcap --unmasked
grep -qa -- "${key:0:8}" again.pcap || fail "--pcap-from --unmasked masked the key"

# A dump that is not the tap's, a cut one, a capture that is not one: one line, exit status 1.
printf '== connection 1 opened\n== connection 1 -> request, 68 bytes\n' >cut.txt
printf 'hello\n' >other.txt
for args in "--pcap-from other.txt --pcap x.pcap" "--pcap-from cut.txt --pcap x.pcap" \
  "--pcap-from missing.txt --pcap x.pcap" "--pcap-print live.txt"; do
  rc=0
  # shellcheck disable=SC2086 # the arguments are words
  "$tap" $args >out 2>err || rc=$?
  if [ "$rc" != 1 ] || [ "$(wc -l <err)" != 1 ] || [ -s out ]; then
    fail "$args: status $rc, $(cat err)"
  fi
done
grep -q '^qvam-tap: live.txt: not a pcapng file$' err || fail "--pcap-print error: $(cat err)"
# Options that do not go together: one line, exit status 2.
while IFS='|' read -r args message; do
  rc=0
  # shellcheck disable=SC2086 # the arguments are words
  "$tap" $args >out 2>err || rc=$?
  if [ "$rc" != 2 ] || [ "$(cat err)" != "qvam-tap: $message (see qvam-tap --help)" ]; then
    fail "$args: status $rc, $(cat err)"
  fi
done <<'EOF'
--event-listen a|--event-listen and --event-to are both required
--event-listen a --event-to b --listen c|--listen and --to are both required
--pcap-from x|--pcap-from needs --pcap FILE
--pcap-from x --pcap y --listen a --to b|--pcap-from converts a dump and relays nothing: no --listen or --event-listen with it
--pcap-print x --unmasked|--pcap-print takes no other option but --out
EOF
echo "tap_pcap: ok"
