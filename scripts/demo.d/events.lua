-- The agent's event loop: one get_event after another until the exit channel is signalled.
local fd, exit = ...
local qvam = require "qvsp"
while not agent.signalled(exit) do
  local line = qvam.get_event(fd, exit)
  if line ~= "" then io.write("   [event] ", line, "\n") io.flush() end
end
io.write("   [event] exit channel signalled, loop ends\n")
