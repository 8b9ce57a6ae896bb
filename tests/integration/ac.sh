#!/usr/bin/env bash
# qvamctl against qv_am_sim for the synchronous scans, the quarantine commands and application
# control: what the client prints, what the daemon logs, the guard and a daemon that is gone.
set -euo pipefail
build=$1
source "$(dirname "$0")/lib.sh"
start_sim
ac() { ctl --mode 1 "$@"; }
# expect's STATUS is 1 for a status other than 0, as qvamctl documents.

# Synchronous scans: the daemon's answer, or the plug-in's own report when the scan failed.
expect sync_manual \
  '{"errorCode":0,"numOfFileScanned":2,"numOfFileInfected":1,"batchID":"b-1","infectedFiles":["/tmp/eicar.com"]}' \
  "$(ctl sync_manual vm-1 '{"batchID":"b-1","paths":["/tmp/a","/tmp/eicar.com"]}')"
expect "sync_manual refused" \
  '{"errorCode":247,"numOfFileScanned":0,"numOfFileInfected":0,"infectedFiles":[]}' \
  "$(ctl sync_manual vm-1 '["batchID","b-2"]')"
grep -q 'code=5 name=sync_manual uuid=vm-1 len=' "$work/sim.log" || fail "daemon saw no sync_manual"
expect recommendation_scan "status 0
{\"recommendation\":\"full\",\"uuid\":\"vm-2\"}" "$(ctl recommendation_scan vm-2 'full please')"
expect "recommendation_scan global" "status 0
{\"recommendation\":\"quick\",\"uuid\":\"\"}" "$(ctl recommendation_scan - 'x')"

# Quarantine: 0 once, then 404; any other status becomes 500; no uuid means 0000-0000-0000.
expect "delete" "status 0" "$(ctl delete_quarantinedFile - /q/a)"
grep -q 'code=49 name=quarantine_delete uuid=0000-0000-0000 len=4 -> status=0' "$work/sim.log" \
  || fail "delete not sent for the default uuid"
expect "delete again" "status 404" "$(ctl delete_quarantinedFile - /q/a)" 1
expect "restore" "status 0" "$(ctl restore_quarantinedFile vm-3 /q/b)"
expect "restore locked" "status 500" "$(ctl restore_quarantinedFile vm-3 /q/locked)" 1
grep -q 'code=17 name=quarantine_restore uuid=vm-3 len=9 -> status=13' "$work/sim.log" \
  || fail "daemon status of the locked file"

# Application control is guarded: nothing reaches the daemon while the scan mode is 0.
before=$(requests)
expect "guarded" "status -1" "$(ctl get_ac_status)" 1
expect "guarded" "status -1" "$(ctl set_ac_config 1 1 0)" 1
[ "$(requests)" = "$before" ] || fail "a guarded command was sent"

expect set_ac_config "status 0" "$(ac set_ac_config 1 1 0 1700000000 1800000000)"
grep -q 'code=27 name=ac_set_config uuid=global len=24' "$work/sim.log" || fail "config body"
expect "status without rulesets" "status 0
lockdown 1
creatingInventory 0
inventoryExists 0
autoAuthorize 0
importingRuleset 0
sixthFlag 0
autoAuthorizeStartTime 1700000000
autoAuthorizeEndTime 1800000000
inventoryItemsAdded 0
inventoryBytesAdded 0
inventoryItemsVisited 0
rulesetError 0
rulesetList " "$(ac get_ac_status)"

expect set_ruleset "status 0" "$(ac set_ruleset 0 default /opt/rules/default.bin)"
grep -q 'code=26 name=ac_set_rulesets uuid=global len=32' "$work/sim.log" || fail "ruleset body"
expect "set_ruleset append" "status 0" "$(ac set_ruleset 1 corp-allow /opt/rules/corp.bin)"
expect "ruleset list" "rulesetList default,corp-allow" "$(ac get_ac_status | tail -1)"

expect "inventory before it exists" "status -1" "$(ac get_inventory 0 100 1)" 1
grep -q 'code=25 name=ac_get_inventory uuid=global len=24 -> status=2 len=0' "$work/sim.log" \
  || fail "inventory query before the build"
expect build_inventory "status 0" "$(ac build_inventory scan-1 2)"
grep -q 'code=24 name=ac_build_inventory uuid=global len=1540' "$work/sim.log" || fail "build body"
expect get_inventory "status 0
inventoryFile /var/opt/qv_agent/am/ac/inventory-5-100-1.json" "$(ac get_inventory 5 100 1)"
expect "inventory counters" "inventoryItemsAdded 1200" "$(ac get_ac_status | grep ItemsAdded)"

expect ac_check_running_processes "status 0
numProcesses 57
numFails 2
failList /usr/bin/nc,/tmp/a.out" "$(ac ac_check_running_processes)"
expect get_ac_metrics "status 0
first {\"enabled\":true,\"lockdown\":true,\"inventoryItems\":1200}
second allowed=1200;blocked=3" "$(ac get_ac_metrics)"

# Texts that do not fit their field are refused before anything is sent.
before=$(requests)
expect "scan id too long" "status -1" "$(ac build_inventory "$(printf 'i%.0s' $(seq 512))")" 1
expect "extra too long" "status -1" "$(ac build_inventory_ s 0 "$(printf 'e%.0s' $(seq 1024))")" 1
[ "$(requests)" = "$before" ] || fail "an oversized inventory request was sent"
expect "511-byte scan id" "status 0" "$(ac build_inventory "$(printf 'i%.0s' $(seq 511))")"

# With the daemon gone, a synchronous scan still answers, with the report of code 247.
stop_sim
expect "sync_manual, daemon down" \
  '{"errorCode":247,"numOfFileScanned":0,"numOfFileInfected":0,"batchID":"b-9","infectedFiles":[]}' \
  "$(ctl sync_manual vm-1 '{"batchID":"b-9"}')"
expect "delete, daemon down" "status 500" "$(ctl delete_quarantinedFile vm-1 /q/c)" 1
echo "ac: ok"
