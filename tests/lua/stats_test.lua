-- trace: AM
-- Statistics, the on-demand scan request list and the metrics from the stock interpreter. The
-- process is fresh, so everything starts empty. Refresh times and expiry are tested on a clock
-- that the host controls, in stats_expiry_test.lua.

local t = require "testlib"
local qvam = require "qvsp"

local function stats_text()
  return table.concat(qvam.GetStatsAll(), ",", 0, 23)
end

local empty_metrics = '{"curRequestCount":0,"sumOfBatchCount":0,"sumOfBatchTime":0,' ..
    '"sumOfFileCount":0,"errorCount":{"amFeatureNotEnable":0,"manualScanConfigNotSet":0,' ..
    '"noPermission":0,"tooManyInstnace":0,"securityPlatformShutdown":0,"internalError":0},' ..
    '"actionCount":{"unspecified":0,"pass":0,"delete":0,"quarantine":0}}'

t.case("a fresh process: 24 zero slots, no stats names, an empty list, zero metrics", function()
  local all, count = qvam.GetStatsAll(), 0
  for k, v in pairs(all) do
    t.check(math.type(k) == "integer" and k >= 0 and k <= 23, "key " .. t.show(k))
    t.eq(v, 0, "slot " .. k)
    count = count + 1
  end
  t.eq(count, 24, "slots")
  t.eq(all[24], nil, "slot 24")
  t.eq(next(qvam.StatNames()), nil, "StatNames")
  t.eq(qvam.get_ods_reqs(), '{"curRequestCount":0,"data":{}}', "get_ods_reqs")
  t.eq(qvam.get_ods_metrics(), empty_metrics, "get_ods_metrics")
end)

t.case("slot lookup without an index table", function()
  t.raises("(Stats not set)", qvam.IncStatsVar, "hits")
  qvam.IncStatsVar(3)
  t.eq(qvam.GetStatsAll()[3], 1, "slot 3")
end)

t.case("slot lookup errors change nothing", function()
  local before = stats_text()
  t.raises("(Expected list of stats)", qvam.InitStats, "hits")
  qvam.InitStats({ hits = 2, frac = 2.7, text = "x", big = 24 })
  local cases = {
    { "nope", "(Unknown stat)" },
    { "text", "(Unknown stat)" },
    { "big", "(Index out of range)" },
    { 24, "(Index out of range)" },
    { -1, "(Index out of range)" },
    { 2.5, "number has no integer representation" },
  }
  for _, c in ipairs(cases) do t.raises(c[2], qvam.IncStatsVar, c[1]) end
  t.eq(stats_text(), before, "slots")
end)

t.case("amounts", function()
  local t0 = qvam.StatNames()
  qvam.InitStats({ hits = 2, frac = 2.7 })
  t.check(qvam.StatNames() ~= t0, "a new table replaces the old one")
  local cases = {
    { { "hits" }, 2, 1 },
    { { "hits", 5 }, 2, 5 },
    { { "hits", 0 }, 2, 1 },
    { { "hits", -2 }, 2, -2 },
    { { "hits", 2.9 }, 2, 2 },
    { { "hits", "many" }, 2, 1 },
    { { "frac" }, 2, 1 },
    { { 23 }, 23, 1 },
    { { "7", 4 }, 7, 4 },
  }
  for _, c in ipairs(cases) do
    local before = qvam.GetStatsAll()[c[2]]
    qvam.IncStatsVar(table.unpack(c[1]))
    t.eq(qvam.GetStatsAll()[c[2]] - before, c[3], t.show(c[1][1]) .. ", " .. t.show(c[1][2]))
  end
end)

t.case("StatNames returns the table given to InitStats itself", function()
  local names = { a = 1 }
  qvam.InitStats(names)
  t.eq(qvam.StatNames(), names, "same table")
end)

t.case("insert, refresh and delete", function()
  t.eq(select("#", qvam.insert_ods_req("r1", false)), 2, "results of a new entry")
  local status, moved = qvam.insert_ods_req("r2", true)
  t.eq(status, 0, "status")
  t.eq(moved, 0, "moved")
  t.eq(math.type(moved), "integer", "moved type")
  t.eq(select("#", qvam.insert_ods_req("r1", false)), 2, "results of a refresh")
  local json = qvam.get_ods_reqs()
  t.check(json:find('^{"curRequestCount":2,"data":{"r1":{"lastCompleteTime":%d+,"isScaning":0},' ..
                    '"r2":{"lastCompleteTime":%d+,"isScaning":1}}}$'), json)

  t.eq(select("#", qvam.del_ods_req("missing")), 1, "results of del")
  t.eq(qvam.del_ods_req("missing"), 0, "del of a missing entry")
  t.eq(qvam.get_ods_reqs(), json, "unchanged")
  t.eq(qvam.del_ods_req("R1"), 0, "identifiers are case-sensitive")
  t.eq(qvam.get_ods_reqs(), json, "unchanged")
  qvam.del_ods_req("r1")
  qvam.del_ods_req("r2")
  t.eq(qvam.get_ods_reqs(), '{"curRequestCount":0,"data":{}}', "deleted")
end)

t.case("the list holds ten; the eleventh is refused with 248 alone", function()
  for i = 1, 10 do t.eq(qvam.insert_ods_req("id" .. i, false), 0, "insert " .. i) end
  t.trace_mark()
  local n, results = t.results(qvam.insert_ods_req("id11", true))
  t.eq(n, 1, "one result")
  t.eq(results[1], 248, "full")
  t.check(t.traced("InsertODSRequest: insert_ods_req traceID:id11, isScan:1"), "first trace")
  t.check(t.traced("InsertODSRequest: insert_ods_req too many requests(10)"), "refusal trace")
  t.eq(qvam.insert_ods_req("id4", true), 0, "a refresh still works")
  local json = qvam.get_ods_reqs()
  t.check(json:find('^{"curRequestCount":10,'), json)
  t.check(not json:find("id11", 1, true), "id11 absent")
  t.check(qvam.get_ods_metrics():find('^{"curRequestCount":10,'), "metrics count the list")
  for i = 1, 10 do qvam.del_ods_req("id" .. i) end
end)

t.case("argument errors", function()
  local before = qvam.get_ods_reqs()
  t.raises("bad argument #1", qvam.insert_ods_req)
  t.raises("bad argument #1", qvam.insert_ods_req, {})
  t.raises("bad argument #1", qvam.del_ods_req)
  t.raises("bad argument #5", qvam.record_ods_metrics, 248, 2, 1, 500)
  t.raises("bad argument #3", qvam.record_ods_metrics, 248, 2, 1.5, 500, 20)
  t.eq(qvam.get_ods_reqs(), before, "list unchanged")
  t.eq(qvam.get_ods_metrics(), empty_metrics, "metrics unchanged")
end)

t.case("metrics: counters by error and action code", function()
  t.trace_mark()
  t.eq(qvam.record_ods_metrics(248, 2, 1, 500, 20), 0, "result")
  t.check(t.traced("RecordODSMetrics: RecordODSMetrics errCode=248, actCode=2, batCount=1, " ..
                   "batTime=500, fileCount=20"), "trace")
  qvam.record_ods_metrics(252, 7, 0, 0, 0)
  t.eq(qvam.get_ods_metrics(),
       '{"curRequestCount":0,"sumOfBatchCount":1,"sumOfBatchTime":500,"sumOfFileCount":20,' ..
       '"errorCount":{"amFeatureNotEnable":0,"manualScanConfigNotSet":0,"noPermission":0,' ..
       '"tooManyInstnace":1,"securityPlatformShutdown":0,"internalError":0},' ..
       '"actionCount":{"unspecified":0,"pass":0,"delete":1,"quarantine":0}}', "metrics")
end)

t.finish()
