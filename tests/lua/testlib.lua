-- Helpers of the Lua tests: named cases, checks that say what differed, and readers of the
-- trace file and of the reference daemon's log.

local M = {}

local failures, passed = 0, 0

local function show(value)
  if type(value) == "string" then return string.format("%q", value) end
  return tostring(value)
end
M.show = show

-- Runs one named case; a failing check or a Lua error fails it, and the next case still runs.
function M.case(name, body)
  local ok, err = xpcall(body, debug.traceback)
  if ok then
    passed = passed + 1
    print("ok    " .. name)
  else
    failures = failures + 1
    io.stderr:write("FAIL  " .. name .. "\n" .. tostring(err) .. "\n")
  end
end

function M.eq(actual, expected, what)
  if actual ~= expected and not (actual ~= actual and expected ~= expected) then
    error(string.format("%s: expected %s, got %s", what or "value", show(expected), show(actual)), 2)
  end
end

function M.check(condition, what)
  if not condition then error((what or "check") .. " failed", 2) end
end

-- The number of values and the values as a table: results(f()) keeps trailing nils.
function M.results(...) return select("#", ...), { ... } end

-- Calls fn(...) and expects a Lua error whose message contains `text` (plain).
function M.raises(text, fn, ...)
  local ok, err = pcall(fn, ...)
  if ok then error("expected an error containing " .. show(text), 2) end
  if not tostring(err):find(text, 1, true) then
    error(string.format("error %s does not contain %s", show(tostring(err)), show(text)), 2)
  end
end

function M.read_file(path)
  local f = io.open(path, "rb")
  if not f then return "" end
  local text = f:read("a")
  f:close()
  return text
end

-- The lines written to the trace file since the last call of `trace_mark`.
local trace_offset = 0
function M.trace_mark() trace_offset = #M.read_file(os.getenv("QVA_TRACE_FILE") or "") end
function M.trace_lines()
  local text = M.read_file(os.getenv("QVA_TRACE_FILE") or ""):sub(trace_offset + 1)
  local lines = {}
  for line in text:gmatch("[^\n]+") do lines[#lines + 1] = line end
  return lines
end
-- Whether some trace line since the mark contains `text` (plain).
function M.traced(text)
  for _, line in ipairs(M.trace_lines()) do
    if line:find(text, 1, true) then return true end
  end
  return false
end

-- The reference daemon's request lines since the last call of `sim_mark`.
local sim_offset = 0
function M.sim_mark() sim_offset = #M.read_file(os.getenv("QV_AM_SIM_LOG") or "") end
function M.sim_requests()
  local text = M.read_file(os.getenv("QV_AM_SIM_LOG") or ""):sub(sim_offset + 1)
  local lines = {}
  for line in text:gmatch("[^\n]+") do
    if line:find("^request ") then lines[#lines + 1] = line end
  end
  return lines
end

-- Prints the summary and ends the script: status 0 when every case passed.
function M.finish()
  print(string.format("%d passed, %d failed", passed, failures))
  os.exit(failures == 0 and 0 or 1)
end

return M
