-- The agent's event loop: one get_event after another until the exit channel is signalled. The
-- results of the scheduled and of the manual scan each signal their channel once shown.
local fd, exit, scheduled, manual = ...
local qvam = require "qvsp"
while not agent.signalled(exit) do
  local line = qvam.get_event(fd, exit)
  if line ~= "" then
    io.write("   [event] ", line, "\n") io.flush()
    if line:find('"event":"scan_results","scan":"scheduled"', 1, true) then agent.signal(scheduled) end
    if line:find('"event":"scan_results","scan":"manual"', 1, true) then agent.signal(manual) end
  end
end
io.write("   [event] exit channel signalled, loop ends\n")
