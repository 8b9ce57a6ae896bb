-- daemon: qv_am_sim
-- trace: AM
-- Bound entries warn when an argument's conversion turns a value into nothing: a trace record
-- each time, a line on stderr once per entry and argument; the conversion stays as it was.

local t = require "testlib"
local qvam = require "qvsp"

local function count(lines, text)
  local n = 0
  for _, line in ipairs(lines) do
    if line:find(text, 1, true) then n = n + 1 end
  end
  return n
end

t.case("a trace record for every discarded argument, none for nil, strings and numbers", function()
  t.trace_mark()
  t.sim_mark()
  qvam.enqueue_scheduled({})
  qvam.enqueue_scheduled({})
  qvam.enqueue_scheduled(nil)
  qvam.enqueue_scheduled()
  qvam.enqueue_scheduled("vm-1")
  qvam.enqueue_scheduled(42)
  local requests = t.sim_requests()
  t.eq(#requests, 6, "requests")
  t.check(requests[1]:find("uuid=global ", 1, true), "a table still gives a global request")
  local lines = t.trace_lines()
  t.eq(count(lines, "enqueue_scheduled: warning: argument #1 (text) is a table, which is passed " ..
                    "as none (a null pointer)"), 2, "records")
  t.eq(count(lines, "warning:"), 2, "warnings in all")
end)

t.case("bytes and UTF-8 text parameters, and the argument's position", function()
  t.trace_mark()
  qvam.notify("vm-1", true)
  qvam.get_rts_topn_dir_path(5)       -- a number is no UTF-8 text
  qvam.get_rts_topn_dir_path("/tmp")
  qvam.restore_quarantinedFile(print, {}, "x")
  local lines = t.trace_lines()
  t.eq(count(lines, "notify: warning: argument #2 (bytes) is a boolean, which is passed as " ..
                    "empty bytes"), 1, "notify")
  t.eq(count(lines, "get_rts_topn_dir_path: warning: argument #1 (UTF-8 text) is a number, " ..
                    "which is passed as an empty text"), 1, "get_rts_topn_dir_path")
  t.eq(count(lines, "restore_quarantinedFile: warning: argument #1 (text) is a function"), 1, "#1")
  t.eq(count(lines, "restore_quarantinedFile: warning: argument #2 (UTF-8 text) is a table"), 1,
       "#2")
  t.eq(count(lines, "warning:"), 4, "warnings in all")
end)

t.case("stderr: one line per entry and argument in the process", function()
  local chunk = [[
    local q = require "qvsp"
    for _ = 1, 3 do q.enqueue_quick({}) end
    q.enqueue_quick(nil); q.enqueue_quick(7); q.enqueue_quick("x")
    q.enqueue_manual(true, true); q.enqueue_manual(false, 1)
    io.stdout:write("done\n")
  ]]
  local preload = os.getenv("QVSP_PRELOAD")
  local command = (preload and preload ~= "" and ("LD_PRELOAD=" .. preload .. " ") or "") ..
      "lua5.3 -e '" .. chunk .. "' 2>&1"
  local pipe = assert(io.popen(command))
  local output = pipe:read("a")
  pipe:close()
  local lines = {}
  for line in output:gmatch("[^\n]+") do
    if line:find("qvsp: warning:", 1, true) then lines[#lines + 1] = line end
  end
  t.check(output:find("done", 1, true), output)
  t.eq(#lines, 3, "stderr lines in\n" .. output)
  t.eq(lines[1], "qvsp: warning: enqueue_quick: argument #1 (text) is a table, which is passed " ..
                 "as none (a null pointer) (reported once)", "first")
  t.check(lines[2]:find("enqueue_manual: argument #1 (text) is a boolean", 1, true), lines[2])
  t.check(lines[3]:find("enqueue_manual: argument #2 (text) is a boolean", 1, true), lines[3])
end)

t.finish()
