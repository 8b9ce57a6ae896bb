#!/usr/bin/env bash
# scripts/demo with the programs of this build: the transcript shows each station of the road.
set -euo pipefail
build=$1
cd "$(dirname "$0")/../.."
rc=0
out=$(QVSP_BUILD=$build scripts/demo 2>&1) || rc=$?
fail() { echo "FAIL: $*"; echo "$out"; exit 1; }
[ $rc = 0 ] || fail "scripts/demo exited with status $rc"
for expected in \
  "scan_cancel(vm) -> 0 (skipped, nothing sent)" \
  "status 0, updateComponent false, scan mode now 1" \
  '[event] 4c4c4544-0031-4410-8051-b4c04f4d3132 Am {"event":"scan_results","scan":"scheduled"' \
  "scan directory lists [homes=/home/alice/Downloads,/srv/data/incoming,/tmp]" \
  "restore_quarantinedFile -> 0" \
  "again                   -> 404" \
  '[event] 4c4c4544-0031-4410-8051-b4c04f4d3132 Am {"event":"scan_results","scan":"manual"' \
  "event thread joined: true" \
  "request seq=0 code=10 name=get_qvva_status uuid=global len=0 -> status=0" \
  "request seq=0 code=9 name=update_pattern_ uuid=global len=0 -> status=0" \
  "request seq=0 code=13 name=vmotion_save uuid=vm-9 len=0 -> status=0" \
  "qv_am_sim stopped"; do
  grep -qF -- "$expected" <<<"$out" || fail "missing: $expected"
done
# init's result is a descriptor (its number depends on what the process inherited).
grep -qE 'qvam\.init\(nil\) -> [0-9]+: the descriptor of the listening event socket' <<<"$out" \
  || fail "missing: init's descriptor explained"
# The daemon's part names the length of the configuration it received.
sent=$(sed -n 's/^request .* code=2 name=set_config .* len=\([0-9]*\) -> .*/\1/p' <<<"$out")
[ -n "$sent" ] || fail "no set_config request in the daemon's log"
grep -qF "(len=$sent of code 2: the machine's configuration as the plug-in prints" <<<"$out" \
  || fail "the daemon's part does not explain len=$sent"
# The operator's commands, each with what it printed.
operator='######## an operator (qvamctl)
(each qvamctl is a new process whose scan mode starts at 0: update_pattern is guarded and
 needs --mode 1; get_qvva_status and savestate are not guarded)
$ qvamctl get_qvva_status
{"engine":"1.0.0","pattern":"20261222.1","running":true}
$ qvamctl --mode 1 update_pattern
status 0
$ qvamctl savestate vm-9
status 0
'
[[ $out == *"$operator"* ]] || fail "the operator's part differs from: $operator"
echo "demo: ok"
