-- host: qva-agent --workdir "$QVSP_TEST_TMP/"
-- daemon: qv_am_sim --events "$QVSP_TEST_TMP/event_socket_am"
-- The module against the reference daemon as an agent's scripts drive it: start-up, the global
-- configuration that opens the readiness guard, a queued scan whose events come back through
-- get_event, and the status tables of the daemon's answers.

local t = require "testlib"
local qvam = require "qvsp"

local fd = qvam.init(nil)

-- Event lines until `pattern` shows up (at most `calls` waits).
local function events_until(channel, pattern, calls)
  local lines = {}
  for _ = 1, calls do
    local line = qvam.get_event(fd, channel)
    if line ~= "" then
      lines[#lines + 1] = line
      if line:find(pattern) then return lines, true end
    end
  end
  return lines, false
end

t.case("the global configuration opens the readiness guard", function()
  t.check(fd >= 0, "event socket")
  t.eq(qvam.get_scanmode(), qvam.QVAM_SCANMODE_DISABLE, "before")
  qvam.set_global_config("<AmGlobalConfig/>")
  t.check(qvam.get_scanmode() ~= qvam.QVAM_SCANMODE_DISABLE, "scan mode set")
end)

t.case("a queued scan's events come back through get_event", function()
  t.eq(qvam.enqueue_scheduled("vm-1"), 0, "enqueue_scheduled")
  local channel = agent.exit_channel()
  local lines, found = events_until(channel, "scan_results", 10)
  t.check(found, "scan results among " .. #lines .. " lines: " .. table.concat(lines, " | "))
  t.check(lines[#lines]:find("vm-1", 1, true), "uuid in " .. lines[#lines])
end)

t.case("without an exit channel the wait still returns the event line", function()
  t.eq(qvam.scan_cancel("vm-2"), 0, "scan_cancel")
  local lines, found = events_until(nil, "scan_cancelled", 5)
  t.check(found, "cancel event among: " .. table.concat(lines, " | "))
end)

local function keys_of(tbl)
  local keys = {}
  for k, v in pairs(tbl) do keys[#keys + 1] = k .. ":" .. type(v) end
  table.sort(keys)
  return table.concat(keys, " ")
end

t.case("status tables of the daemon's answers", function()
  local n, r = t.results(qvam.im_get_status())
  t.eq(n, 2, "im_get_status results")
  t.eq(r[1], 0, "im_get_status result")
  t.eq(keys_of(r[2]), "baselineBytesAdded:number baselineExists:boolean baselineItemsAdded:number "
    .. "baselineItemsVisited:number baselineScanTime:number buildingBaseline:boolean "
    .. "importingRuleset:boolean migrationComplete:boolean rulesetError:number "
    .. "rulesetList:string scanningForChanges:boolean", "im_get_status keys")

  n, r = t.results(qvam.get_ac_status())
  t.eq(n, 2, "get_ac_status results")
  t.eq(r[1], 0, "get_ac_status result")
  t.eq(keys_of(r[2]), "autoAuthorize:boolean autoAuthorizeEndTime:number "
    .. "autoAuthorizeStartTime:number creatingInventory:boolean importingRuleset:boolean "
    .. "inventoryBytesAdded:number inventoryExists:boolean inventoryItemsAdded:number "
    .. "inventoryItemsVisited:number lockdown:boolean rulesetError:number rulesetList:string",
    "get_ac_status keys")

  n, r = t.results(qvam.sap.status())
  t.eq(n, 2, "sap.status results")
  t.eq(type(r[1]), "table", "sap.status table")
  t.eq(r[2], nil, "sap.status error")
  t.eq(keys_of(r[1]), "scanLastTime:number scanTotal:number session:number "
    .. "sessionLastTime:number sessionRejected:number sessionTotal:number", "sap keys")
end)

t.case("an inventory build reports its progress as events", function()
  t.eq(qvam.build_inventory("scan-7"), 0, "build_inventory")
  local lines, found = events_until(agent.exit_channel(), "executables", 12)
  t.check(found, "inventory completion among: " .. table.concat(lines, " | "))
end)

t.finish()
