#!/usr/bin/env bash
# The progress line of long waits: on a terminal (a pseudo-terminal of script(1)) qvamctl,
# qvam-check, qvam-load and scripts/soak rewrite one line on standard error with \r and erase it
# at the end; with standard error in a file or a pipe, or with TERM=dumb, not a byte of it.
set -euo pipefail
build=$1
src=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
sim=""
trap '[ -n "$sim" ] && kill $sim 2>/dev/null; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; cat -v "$work/tty"; exit 1; }
cd "$work"
esc=$'\033'

# Runs the command line $1 on a pseudo-terminal with TERM=$term (default xterm); what the
# terminal showed goes to the file $into (default tty).
on_tty() { TERM=${term:-xterm} script -qfec "$1" /dev/null </dev/null >"${into:-tty}" || true; }
# The terminal showed the line $1 (drawn with \r, erase to the end of the line after it).
shows() { grep -aqF $'\r'"$1$esc[K" tty || fail "no line \"$1\""; }
shows_like() { grep -aqE $'\r'"$1$esc\\[K" tty || fail "no line like \"$1\""; }
# The line was erased before the output $1.
erased_before() { grep -aqF $'\r'"$esc[K$1" tty || fail "not erased before \"$1\""; }
# No progress in the file $1.
none_in() { ! grep -aq -e "$esc" -e $'\r'"[a-z]" "$1" || fail "progress in $1: $(cat -v "$1")"; }

start_sim() {
  "$build/qv_am_sim" "$@" >sim.log 2>&1 &
  sim=$!
  for _ in $(seq 50); do grep -q listening sim.log && return; sleep 0.1; done
  fail "qv_am_sim did not start"
}
stop_sim() { kill -TERM $sim; wait $sim || true; sim=""; }

# qvamctl: a wait for an event, with its bound; erased before the result. (The runs at once wait
# on event sockets of their own.)
into=tty_err on_tty "$build/qvamctl get_event --name b 1200 2>err" &
others=$!
into=tty_dumb term=dumb on_tty "$build/qvamctl get_event --name c 1200" &
others+=" $!"
{ "$build/qvamctl" get_event --name d 1200 2>&1 || true; } | cat >piped &
others+=" $!"
on_tty "$build/qvamctl get_event 1500"
wait $others
shows "qvamctl: get_event: waiting for an event, 1 s (up to 1.5 s)"
erased_before "(empty)"
for file in tty_err err tty_dumb piped; do none_in $file; done

# qvamctl: a command waiting for a daemon that never answers, up to the time-out; qvam-check's
# rules as they complete.
start_sim --fault stall
on_tty "$build/qvamctl --timeout 2 enqueue_scheduled vm-1"
shows "qvamctl: enqueue_scheduled: waiting for the daemon, 1 s (time-out 2 s)"
erased_before "status -1"
{ "$build/qvam-check" --timeout 0.2 >check.out 2>err || true; } &
others=$!
on_tty "$build/qvam-check --timeout 0.2 >out"
wait $others
shows_like "qvam-check: command side: [1-3] of 8 rules done, 0 s"
shows_like "qvam-check: command side: [4-7] of 8 rules done, [0-9] s"
for file in out check.out err; do none_in $file; done
stop_sim

# qvam-load: the commands done as it goes.
start_sim --quiet
"$build/qvam-load" --threads 2 --seconds 1 >load.out 2>err &
others=$!
on_tty "$build/qvam-load --threads 2 --seconds 1.6 >out"
wait $others || fail "qvam-load without a terminal"
shows_like "qvam-load: [1-9][0-9]* commands from 2 threads, 0 failed, 0 mismatched, 1 s of 1.6 s"
grep -q ' 0 failed, 0 mismatched$' out || fail "qvam-load: $(cat out)"
for file in out load.out err; do none_in $file; done
stop_sim

# scripts/soak: the time and what both plug-in processes hold.
export QVSP_HERMETIC=1 QVSP_BUILD_DIR=$build
on_tty "$src/scripts/soak 0.02 >out"
shows_like "soak: 0 s of 1.2 s; commands: [0-9]+ fds, [0-9]+ kB; events: [0-9]+ fds, [0-9]+ kB"
grep -q '^qvam-load: 32 threads, .* 0 failed, 0 mismatched$' out || fail "soak: $(cat out)"
"$src/scripts/soak" 0.01 >out 2>err
none_in err
echo "progress: ok"
