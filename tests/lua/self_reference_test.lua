-- host: qva-agent --no-dom
-- The plug-in holds a reference on itself: once a Lua state that loaded it is closed, it stays
-- mapped, and a state that loads it later finds the process-wide statistics as they were.
-- The main state never loads the module; each step runs in a state of its own.

local mode, slot, amount = ...
if mode == "increment" then
  require("qvsp").IncStatsVar(slot, amount)
  return
elseif mode == "expect" then
  local value = require("qvsp").GetStatsAll()[slot]
  assert(value == amount, "slot " .. slot .. " holds " .. tostring(value))
  return
end

local t = require "testlib"

t.case("statistics survive the close of the state that loaded the module", function()
  t.check(package.loaded.qvsp == nil, "the main state has not loaded the module")
  local ok, err = agent.spawn(arg[0], "increment", 5, 7):join()
  t.check(ok, tostring(err))
  ok, err = agent.spawn(arg[0], "expect", 5, 7.0):join()
  t.check(ok, tostring(err))
  ok, err = agent.spawn(arg[0], "increment", 5, 1):join()
  t.check(ok, tostring(err))
  ok, err = agent.spawn(arg[0], "expect", 5, 8.0):join()
  t.check(ok, tostring(err))
end)

t.finish()
