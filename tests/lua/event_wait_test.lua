-- host: qva-agent --workdir "$QVSP_TEST_TMP/" --app-name qva
-- Event waits under the host: init creates the event socket in the agent's work directory, and
-- an exit channel ends a waiting get_event at once, whether this thread or another signals it.

local t = require "testlib"
local qvam = require "qvsp"
local here = arg[0]:match("^(.*)/[^/]*$")

local function socket_exists(name)
  local path = os.getenv("QVSP_TEST_TMP") .. "/" .. name
  local f, err = io.open(path, "r")
  if f then f:close() end
  -- A socket exists but cannot be opened as a file.
  return not f and not err:find("No such file", 1, true)
end

local fd = qvam.init(nil)

t.case("init binds the event socket in the plug-in work directory", function()
  t.eq(math.type(fd), "integer", "init result")
  t.check(fd >= 0, "listening descriptor")
  t.check(socket_exists("event_socket_am"), "event_socket_am")
end)

t.case("init takes a null name for a missing argument and a number's text", function()
  t.check(not socket_exists("event_socket_5"), "no event_socket_5 yet")
  t.check(qvam.init(5) >= 0, "init(5)")
  t.check(socket_exists("event_socket_5"), "event_socket_5")
  os.remove(os.getenv("QVSP_TEST_TMP") .. "/event_socket_am")
  t.check(qvam.init() >= 0, "init()")
  t.check(socket_exists("event_socket_am"), "event_socket_am again")
  -- The newest socket is the one the daemon reaches; the tests below use it.
  fd = qvam.init(nil)
end)

t.case("the life-cycle entries", function()
  local n, r = t.results(qvam.exit())
  t.eq(n, 1, "exit results")
  t.eq(r[1], 0, "exit result")
  t.eq(select("#", qvam.shutdown()), 0, "shutdown results")
  t.eq(select("#", qvam.routine_tasks()), 0, "routine_tasks results")
  t.eq(select("#", qvam.on_trace_changed()), 0, "on_trace_changed results")
  t.eq(select("#", qvam.restart_am_engine()), 0, "restart_am_engine results")
  local result, status = qvam.get_dc_status()
  t.eq(result, 0, "get_dc_status result")
  t.eq(status.adapterRunning, false, "adapterRunning")
  t.eq(next(status, "adapterRunning"), nil, "one key")
end)

t.case("a signalled exit channel ends the wait at once", function()
  local ch = agent.exit_channel()
  agent.signal(ch)
  local start = agent.now_ms()
  local n, r = t.results(qvam.get_event(fd, ch))
  t.eq(n, 1, "results")
  t.eq(r[1], "", "event line")
  t.check(agent.now_ms() - start < 4000, "returned before the five-second wait")
  t.eq(qvam.get_ac_event(fd, ch), "", "get_ac_event")
end)

t.case("another thread ends a waiting get_event through the exit channel", function()
  local ch = agent.exit_channel()
  local helper = agent.spawn(here .. "/signal_after.lua", ch, 300)
  local start = agent.now_ms()
  t.eq(qvam.get_event(fd, ch), "", "event line")
  local waited = agent.now_ms() - start
  t.check(waited >= 200, "waited for the signal (" .. waited .. " ms)")
  t.check(waited < 4000, "returned before the five-second wait (" .. waited .. " ms)")
  t.eq(helper:join(), true, "helper thread")
end)

t.case("without a signal the wait ends at its time-out with an empty line", function()
  local ch = agent.exit_channel()
  local start = agent.now_ms()
  t.eq(qvam.get_event(fd, ch), "", "event line")
  t.check(agent.now_ms() - start >= 4500, "waited the five seconds")
end)

t.case("the sensor and device-control waits return at once", function()
  local start = agent.now_ms()
  t.eq(qvam.get_sensor_event(fd), "", "sensor")
  t.eq(qvam.get_dc_event(fd, agent.exit_channel()), "", "device control")
  t.check(agent.now_ms() - start < 1000, "no wait")
end)

t.finish()
