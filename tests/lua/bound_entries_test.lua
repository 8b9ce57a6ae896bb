-- daemon: qv_am_sim
-- trace: AM
-- Bound entries called from the stock interpreter: what the daemon receives for each kind of
-- argument, and what the script gets back.

local t = require "testlib"
local qvam = require "qvsp"

-- The one request the daemon logged while `call` ran.
local function request_of(call)
  t.sim_mark()
  local results = table.pack(call())
  local lines = t.sim_requests()
  t.eq(#lines, 1, "requests logged")
  return lines[1], results
end

t.case("const char*: a string, a number's text, or null for anything else", function()
  local cases = {
    { "vm-1", "uuid=vm-1 " },
    { 42, "uuid=42 " },
    { 2.5, "uuid=2.5 " },
    { nil, "uuid=global " },
    { true, "uuid=global " },
    { {}, "uuid=global " },
  }
  for _, c in ipairs(cases) do
    local line, results = request_of(function() return qvam.enqueue_scheduled(c[1]) end)
    t.check(line:find("name=enqueue_scheduled " .. c[2], 1, true), t.show(c[1]) .. " -> " .. line)
    t.eq(results.n, 1, "results")
    t.eq(math.type(results[1]), "integer", "result type")
    t.eq(results[1], 0, "daemon status")
  end
  -- A missing argument is a null uuid too.
  local line = request_of(function() return qvam.enqueue_scheduled() end)
  t.check(line:find("uuid=global ", 1, true), line)
end)

t.case("const std::string&: every byte, an embedded zero included", function()
  local line = request_of(function() return qvam.notify("vm-1", "a\0b") end)
  t.check(line:find("name=notify uuid=vm-1 len=3 ", 1, true), line)
  t.check(line:find("body=a.b", 1, true), line)
  line = request_of(function() return qvam.notify("vm-1", {}) end)
  t.check(line:find("name=notify uuid=vm-1 len=0 ", 1, true), line)
end)

t.case("wxString: UTF-8 decoded, empty when invalid or not a string", function()
  local cases = { { "h\195\169", 3 }, { "caf\233", 0 }, { 12, 0 }, { nil, 0 } }
  for _, c in ipairs(cases) do
    local line, results =
      request_of(function() return qvam.get_rts_topn_scanned_files(c[1]) end)
    t.check(line:find("code=36 .* uuid=global len=" .. c[2] .. " "),
      t.show(c[1]) .. " -> " .. line)
    t.eq(results.n, 1, "results")
    t.eq(results[1], true, "bool result")
  end
end)

t.case("const wxString&: the quarantine commands get an empty text for invalid UTF-8", function()
  local line, results =
    request_of(function() return qvam.restore_quarantinedFile("vm-1", "caf\233", "x") end)
  t.check(line:find("name=quarantine_restore uuid=vm-1 len=0 ", 1, true), line)
  t.eq(math.type(results[1]), "integer", "restore result")
  line = request_of(function() return qvam.delete_quarantinedFile("vm-1", "/q/f\195\169") end)
  t.check(line:find("name=quarantine_delete uuid=vm-1 len=6 ", 1, true), line)
end)

t.case("bool: Lua truth, so 0 and the empty string are true", function()
  local cases = { { "()", false }, { nil, false }, { false, false }, { 0, true }, { "", true },
    { true, true } }
  for _, c in ipairs(cases) do
    t.trace_mark()
    if c[1] == "()" then qvam.enable_self_protection() else qvam.enable_self_protection(c[1]) end
    t.check(t.traced("qvam_enable_self_protection Enable = " .. (c[2] and 1 or 0)),
      t.show(c[1]))
  end
end)

t.case("std::string results are Lua strings, empty rather than nil", function()
  t.eq(qvam.get_scanmode(), qvam.QVAM_SCANMODE_DISABLE, "scan mode before any setup")
  -- Guarded and skipped while the scan mode is 0: an empty text.
  local n, r = t.results(qvam.get_status("vm-1"))
  t.eq(n, 1, "results")
  t.eq(r[1], "", "skipped status")
  local status = qvam.get_qvva_status()
  t.eq(type(status), "string", "qvva status")
  t.check(#status > 0, "qvva status text")
end)

t.case("integer results keep the daemon's status", function()
  -- The result is the status in the daemon's reply to that very request...
  for _, c in ipairs({ { "stop_process", "code=33 name=stop_process " },
    { "on_rts_schedule_check", "code=23 name=rts_schedule_check " } }) do
    local line, r = request_of(qvam[c[1]])
    t.check(line:find(c[2], 1, true), c[1] .. " sent: " .. line)
    local status = tonumber(line:match("%-> status=(%-?%d+) "))
    t.check(status ~= nil, c[1] .. " status in: " .. line)
    t.eq(r.n, 1, c[1] .. " results")
    t.eq(math.type(r[1]), "integer", c[1] .. " result type")
    t.eq(r[1], status, c[1] .. " result is the daemon's status")
  end
  -- ... and the command's own failure when no exchange takes place: with the command socket
  -- moved away, nothing connects and the result is -1 (not a fixed value).
  local socket = "/var/opt/qv_agent/am/am_cmd_socket"
  assert(os.rename(socket, socket .. ".moved"))
  local results = {}
  for _, name in ipairs({ "stop_process", "on_rts_schedule_check" }) do
    results[name] = table.pack(qvam[name]())
  end
  assert(os.rename(socket .. ".moved", socket))
  for name, r in pairs(results) do
    t.eq(r.n, 1, name .. " results without a daemon")
    t.eq(r[1], -1, name .. " result without a daemon")
  end
  -- update_pattern is guarded: skipped with 0 and nothing sent.
  t.sim_mark()
  local n, r = t.results(qvam.update_pattern())
  t.eq(n, 1, "update_pattern results")
  t.eq(math.type(r[1]), "integer", "update_pattern result type")
  t.eq(r[1], 0, "skipped update_pattern")
  t.eq(#t.sim_requests(), 0, "requests of a skipped command")
end)

t.case("the constants are the three scan mode integers", function()
  t.eq(math.type(qvam.QVAM_SCANMODE_DISABLE), "integer", "type")
  t.eq(qvam.QVAM_SCANMODE_DISABLE, 0, "DISABLE")
  t.eq(qvam.QVAM_SCANMODE_KITE, 1, "KITE")
  t.eq(qvam.QVAM_SCANMODE_NOKITE, 2, "NOKITE")
end)

t.finish()
