-- host: qva-agent --no-dom
-- The on-demand scan request list on a clock the host controls: how far a refresh moves an
-- entry's expiry, and what remove_ods_timeout_req removes, to the millisecond.

local t = require "testlib"
local qvam = require "qvsp"

local start = 1700000000000

-- The list's entries as identifier -> { expiry, scanning } from get_ods_reqs.
local function entries()
  local json = qvam.get_ods_reqs()
  local list, count = {}, 0
  for id, expiry, flag in json:gmatch('"([^"]*)":{"lastCompleteTime":(%d+),"isScaning":(%d)}') do
    list[id] = { tonumber(expiry), flag == "1" }
    count = count + 1
  end
  t.eq(tonumber(json:match('^{"curRequestCount":(%d+),')), count, "curRequestCount of " .. json)
  return list, count
end

local function ids()
  local list, names = entries(), {}
  for id in pairs(list) do names[#names + 1] = id end
  table.sort(names)
  return table.concat(names, ",")
end

t.case("the host's clock tools", function()
  t.eq(agent.set_clock_ms(start), start, "set_clock_ms")
  t.eq(agent.clock_ms(), start, "stopped")
  t.eq(agent.advance_clock_ms(2500), start + 2500, "advance_clock_ms")
  t.eq(agent.advance_clock_ms(-500), start + 2000, "back")
  local real = agent.real_clock()
  t.check(math.abs(real - os.time() * 1000) < 2000, "real_clock gives the real time: " .. real)
  local frozen = agent.advance_clock_ms(0)
  t.check(frozen >= real and frozen - real < 2000, "advance stops a running clock where it is")
  t.eq(agent.clock_ms(), frozen, "stopped there")
  agent.real_clock()
end)

t.case("a refresh 3000 ms later moves the expiry by 3000, to 10000 past the refresh", function()
  agent.set_clock_ms(start)
  t.eq(select("#", qvam.insert_ods_req("r1", false)), 2, "results of a new entry")
  local status, moved = qvam.insert_ods_req("r2", true)
  t.eq(status, 0, "status")
  t.eq(moved, 0, "a new entry does not move")
  t.eq(entries().r1[1], start + 10000, "expiry of a new entry")

  agent.advance_clock_ms(3000)
  status, moved = qvam.insert_ods_req("r1", false)
  t.eq(status, 0, "refresh")
  t.eq(moved, 3000, "moved")
  t.eq(math.type(moved), "integer", "moved type")
  local list = entries()
  t.eq(list.r1[1], start + 13000, "expiry after the refresh")
  t.eq(list.r1[2], false, "isScaning of r1")
  t.eq(list.r2[1], start + 10000, "r2 untouched")
  t.eq(list.r2[2], true, "isScaning of r2")

  status, moved = qvam.insert_ods_req("r2", false)
  t.eq(moved, 3000, "a refresh may clear the scan flag")
  t.eq(entries().r2[2], false, "isScaning of r2 after the refresh")
  t.eq(select(2, qvam.insert_ods_req("r2", false)), 0, "a refresh at the same time moves nothing")
  qvam.del_ods_req("r1")
  qvam.del_ods_req("r2")
end)

t.case("expiry: now >= expiry removes, a scanning entry stays however old", function()
  agent.set_clock_ms(start)
  qvam.insert_ods_req("old", false)
  qvam.insert_ods_req("scan", true)
  agent.advance_clock_ms(1)
  qvam.insert_ods_req("young", false)

  agent.set_clock_ms(start + 9999)
  t.eq(qvam.remove_ods_timeout_req(), 0, "result")
  t.eq(ids(), "old,scan,young", "one millisecond before the first expiry")
  agent.set_clock_ms(start + 10000)
  t.eq(ids(), "old,scan,young", "nothing expires until remove_ods_timeout_req is called")
  qvam.remove_ods_timeout_req()
  t.eq(ids(), "scan,young", "at the expiry of old")
  agent.advance_clock_ms(1)
  qvam.remove_ods_timeout_req()
  t.eq(ids(), "scan", "at the expiry of young")
  agent.advance_clock_ms(1000000000)
  qvam.remove_ods_timeout_req()
  t.eq(ids(), "scan", "a scanning entry never expires")

  -- Refreshed without the scan flag, it expires 10000 ms after that refresh.
  local refreshed = agent.clock_ms()
  qvam.insert_ods_req("scan", false)
  agent.set_clock_ms(refreshed + 9999)
  qvam.remove_ods_timeout_req()
  t.eq(ids(), "scan", "refreshed less than 10000 ms ago")
  agent.advance_clock_ms(1)
  qvam.remove_ods_timeout_req()
  t.eq(ids(), "", "expired")
end)

t.case("entries made on the real clock expire on it", function()
  agent.real_clock()
  local before = os.time() * 1000
  qvam.insert_ods_req("real", false)
  local expiry = entries().real[1]
  t.check(math.abs(expiry - (before + 10000)) < 2000, "expiry " .. expiry)
  agent.set_clock_ms(expiry - 1)
  qvam.remove_ods_timeout_req()
  t.eq(ids(), "real", "kept")
  agent.set_clock_ms(expiry)
  qvam.remove_ods_timeout_req()
  t.eq(ids(), "", "removed")
  agent.real_clock()
end)

t.finish()
