#!/usr/bin/env bash
# Many threads sending mixed commands to qv_am_sim: every command succeeds and matches its reply,
# nothing deadlocks, the daemon saw as many distinct sequence numbers as requests, and the
# client's descriptors are where they started. (scripts/soak runs the full-size load for longer.)
set -euo pipefail
build=$1
source "$(dirname "$0")/lib.sh"
fail_logs=(load.out sim.log)
start_sim --quiet

timeout 300 "$build/qvam-load" --threads 32 --commands 1500 >"$work/load.out" || fail "load run"
grep -q '48000 commands .* 0 failed, 0 mismatched' "$work/load.out" || fail "totals"
fds=$(sed -n 's/.*descriptors \([0-9]*\) -> \([0-9]*\),.*/\1 \2/p' "$work/load.out")
[ "${fds% *}" = "${fds#* }" ] || fail "descriptors $fds"

stop_sim
# One warm-up command comes first.
grep -q 'stopped: 48001 requests, 48001 distinct sequence numbers' "$work/sim.log" || fail "seq"
echo "load: ok"
