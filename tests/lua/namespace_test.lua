-- The module's namespace: every name with its kind, the layout of the bound entries, and
-- nothing else.

local t = require "testlib"
local qvam = require "qvsp"

-- Bound entries by signature: entries of one signature share one descriptor.
local bound = {
  ["int(const char*)"] = { "init", "enqueue_quick", "enqueue_scheduled", "imscan_enqueue_baseline",
    "imscan_enqueue_incremental", "scan_cancel", "savestate", "restorestate" },
  ["int()"] = { "exit", "stop_process", "get_scanmode", "update_pattern", "on_rts_schedule_check" },
  ["void()"] = { "shutdown", "routine_tasks", "on_trace_changed" },
  ["int(const char*, const char*)"] = { "enqueue_manual" },
  ["std::string(const char*)"] = { "get_status" },
  ["std::string()"] = { "get_qvva_status" },
  ["int(const char*, const wxString&, const wxString&)"] = { "restore_quarantinedFile" },
  ["int(const char*, const wxString&)"] = { "delete_quarantinedFile" },
  ["int(bool)"] = { "enable_self_protection" },
  ["int(const char*, const std::string&)"] = { "notify" },
  ["bool(wxString)"] = { "get_rts_topn_scanned_files", "get_rts_topn_busy_process",
    "get_rts_topn_dir_path" },
}

local raw = {
  -- status, events and read-outs
  "get_event", "get_ac_event", "get_sensor_event", "get_dc_event", "get_dc_status", "get_ac_status",
  "im_get_status", "get_metrics", "get_sensor_activity", "get_sensor_indicator",
  "get_blp_drivers_status", "event_db_lock", "event_db_unlock",
  -- statistics and on-demand scan requests
  "InitStats", "StatNames", "GetStatsAll", "IncStatsVar", "insert_ods_req", "del_ods_req",
  "remove_ods_timeout_req", "get_ods_reqs", "record_ods_metrics", "get_ods_metrics",
  -- ruleset reading
  "DecryptRuleset",
  -- commands
  "sync_manual", "recommendation_scan", "handle_sensor_cmd", "update_feature", "restart_am_engine",
  "interested_mqtt_topic", "set_sapscan_ability", "im_realtime_status", "build_inventory",
  "set_ruleset", "get_inventory", "set_ac_config", "ac_check_running_processes",
  "set_sensor_xdr_config", "im_build_baseline", "im_scan_for_changes", "im_set_ruleset",
  "im_migrate_baseline", "im_get_baseline", "process_scan_flow", "get_process_chain",
  "reset_blp_failure_count",
  -- configuration push
  "set_global_config", "set_config",
}

local constants = { QVAM_SCANMODE_DISABLE = 0, QVAM_SCANMODE_KITE = 1, QVAM_SCANMODE_NOKITE = 2 }

local function upvalues(f)
  local values = {}
  for i = 1, 10 do
    local name, value = debug.getupvalue(f, i)
    if name == nil then break end
    values[i] = value
  end
  return values
end

t.case("require returns the namespace SLB.qvam", function()
  t.eq(type(qvam), "table", "module result")
  t.eq(SLB.qvam, qvam, "SLB.qvam")
  t.eq(package.loaded.qvsp, qvam, "package.loaded")
end)

t.case("bound entries: pointer block and one shared descriptor per signature", function()
  local descriptors = {}
  for signature, names in pairs(bound) do
    local shared
    for _, name in ipairs(names) do
      local f = qvam[name]
      t.eq(type(f), "function", name)
      local ups = upvalues(f)
      t.eq(#ups, 2, name .. " upvalues")
      t.eq(type(ups[1]), "userdata", name .. " pointer block")
      t.eq(type(ups[2]), "userdata", name .. " descriptor")
      shared = shared or ups[2]
      t.eq(ups[2], shared, name .. " shares the descriptor of " .. signature)
    end
    t.check(not descriptors[shared], signature .. " has a descriptor of its own")
    descriptors[shared] = true
  end
end)

t.case("raw entries are plain C functions", function()
  for _, name in ipairs(raw) do
    local f = qvam[name]
    t.eq(type(f), "function", name)
    t.eq(debug.getinfo(f, "S").what, "C", name .. " kind")
    t.eq(#upvalues(f), 0, name .. " upvalues")
  end
  t.eq(type(qvam.sap), "table", "sap")
  local sap_names = {}
  for k in pairs(qvam.sap) do sap_names[#sap_names + 1] = k end
  t.eq(table.concat(sap_names, ","), "status", "names in sap")
  t.eq(#upvalues(qvam.sap.status), 0, "sap.status upvalues")
end)

t.case("the constants", function()
  for name, value in pairs(constants) do
    t.eq(math.type(qvam[name]), "integer", name)
    t.eq(qvam[name], value, name)
  end
end)

t.case("exactly 77 names and the sub-table sap", function()
  local expected = { sap = true }
  local count = 0
  for _, names in pairs(bound) do
    for _, name in ipairs(names) do expected[name] = true; count = count + 1 end
  end
  t.eq(count, 26, "bound entries")
  for _, name in ipairs(raw) do expected[name] = true end
  t.eq(#raw, 48, "raw entries")
  for name in pairs(constants) do expected[name] = true end
  local missing, extra, total = {}, {}, 0
  for name in pairs(expected) do
    if qvam[name] == nil then missing[#missing + 1] = name end
  end
  for name in pairs(qvam) do
    total = total + 1
    if not expected[name] then extra[#extra + 1] = name end
  end
  table.sort(missing)
  table.sort(extra)
  t.eq(table.concat(missing, " "), "", "missing names")
  t.eq(table.concat(extra, " "), "", "unexpected names")
  t.eq(total, 78, "names including sap")
end)

t.case("opening the module again refills the namespace and keeps the process-wide state", function()
  qvam.IncStatsVar(3, 5)
  local before = qvam.GetStatsAll()[3]
  qvam.get_scanmode = nil
  package.loaded.qvsp = nil
  local again = require "qvsp"
  t.eq(again, qvam, "the same namespace table")
  t.eq(type(again.get_scanmode), "function", "entry stored again")
  t.eq(again.GetStatsAll()[3], before, "statistics slot 3")
end)

t.finish()
