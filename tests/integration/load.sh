#!/usr/bin/env bash
# Many threads sending mixed commands to qv_am_sim: every command succeeds and matches its reply,
# nothing deadlocks, the daemon saw as many distinct sequence numbers as requests, and the
# client's descriptors are where they started. (scripts/soak runs the full-size load for longer.)
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'kill $sim 2>/dev/null || true; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; cat "$work/load.out" "$work/sim.log"; exit 1; }

"$build/qv_am_sim" --quiet >"$work/sim.log" 2>&1 &
sim=$!
for _ in $(seq 50); do grep -q listening "$work/sim.log" && break; sleep 0.1; done
grep -q listening "$work/sim.log" || fail "the daemon is not listening after 5 s"

timeout 300 "$build/qvam-load" --threads 32 --commands 1500 >"$work/load.out" || fail "load run"
grep -q '48000 commands .* 0 failed, 0 mismatched' "$work/load.out" || fail "totals"
fds=$(sed -n 's/.*descriptors \([0-9]*\) -> \([0-9]*\),.*/\1 \2/p' "$work/load.out")
[ "${fds% *}" = "${fds#* }" ] || fail "descriptors $fds"

kill -TERM $sim
wait $sim || fail "daemon exit status"
# One warm-up command comes first.
grep -q 'stopped: 48001 requests, 48001 distinct sequence numbers' "$work/sim.log" || fail "seq"
echo "load: ok"
