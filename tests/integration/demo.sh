#!/usr/bin/env bash
# scripts/demo with the programs of this build: the transcript shows each station of the road.
set -euo pipefail
build=$1
cd "$(dirname "$0")/../.."
out=$(QVSP_BUILD=$build scripts/demo 2>&1)
fail() { echo "FAIL: $*"; echo "$out"; exit 1; }
for expected in \
  "scan_cancel(vm) -> 0 (skipped, nothing sent)" \
  "status 0, updateComponent false, scan mode now 1" \
  '[event] 4c4c4544-0031-4410-8051-b4c04f4d3132 Am {"event":"scan_results","scan":"scheduled"' \
  "scan directory lists [homes=/home/alice/Downloads,/srv/data/incoming,/tmp]" \
  "restore_quarantinedFile -> 0" \
  "again                   -> 404" \
  "event thread joined: true" \
  "qv_am_sim stopped"; do
  grep -qF -- "$expected" <<<"$out" || fail "missing: $expected"
done
echo "demo: ok"
