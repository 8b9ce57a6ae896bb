-- Helper of the event wait tests, run with agent.spawn: signals the exit channel `ch` after
-- `ms` milliseconds.
local ch, ms = ...
agent.sleep_ms(ms)
agent.signal(ch)
