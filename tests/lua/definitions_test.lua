-- The Lua Language Server definitions (plugins/am/lua-definitions/qvsp.lua) against the
-- namespace: the same names both ways, and each function's annotations name its parameters.

local t = require "testlib"
local qvam = require "qvsp"

local here = debug.getinfo(1, "S").source:match("^@(.*)/[^/]*$")
local path = here .. "/../../plugins/am/lua-definitions/qvsp.lua"
local source = t.read_file(path)
t.check(source ~= "", "definitions read from " .. path)

-- Every name of a table and of its sub-tables, as "name" or "sub.name", with its type.
local function names_of(namespace)
  local names = {}
  for k, v in pairs(namespace) do
    if type(v) == "table" then
      for k2, v2 in pairs(v) do names[k .. "." .. k2] = type(v2) end
    end
    names[k] = type(v)
  end
  return names
end

-- Running the file defines the same table as SLB.qvam and returns it; it touches nothing else.
local env = {}
local chunk = assert(load(source, "=definitions", "t", env))
local defined = chunk()
t.eq(env.SLB.qvam, defined, "SLB.qvam of the definitions")

t.case("every name of the namespace is defined, with its kind, and nothing more", function()
  local actual, declared = names_of(qvam), names_of(defined)
  local missing, extra, count = {}, {}, 0
  for name, kind in pairs(actual) do
    count = count + 1
    if declared[name] ~= kind then missing[#missing + 1] = name .. ":" .. kind end
  end
  for name, kind in pairs(declared) do
    if actual[name] ~= kind then extra[#extra + 1] = name .. ":" .. kind end
  end
  table.sort(missing)
  table.sort(extra)
  t.eq(table.concat(missing, " "), "", "not defined as in the namespace")
  t.eq(table.concat(extra, " "), "", "defined but not in the namespace")
  t.eq(count, 79, "names, sap and sap.status included")
  for name, value in pairs(qvam) do
    if math.type(value) then t.eq(defined[name], value, name) end
  end
end)

t.case("each function's annotations: its parameters in order, then its results", function()
  -- The annotation block above "function qvam.NAME(params)" or "function sap.NAME(params)".
  local block, checked = {}, 0
  for line in source:gmatch("[^\n]*") do
    if line:find("^%-%-%-") then
      block[#block + 1] = line
    else
      local table_name, name, params = line:match("^function (%w+)%.([%w_]+)%(([^)]*)%)")
      if name then
        local f = table_name == "qvam" and defined[name] or defined.sap[name]
        t.eq(type(f), "function", name)
        local expected = {}
        for p in params:gmatch("[%w_]+") do expected[#expected + 1] = p end
        t.eq(debug.getinfo(f, "u").nparams, #expected, name .. " parameters")
        local annotated, after_return = {}, false
        for _, a in ipairs(block) do
          local p = a:match("^%-%-%-@param ([%w_]+)%??%s")
          if p then
            t.check(not after_return, name .. ": @param " .. p .. " after @return")
            annotated[#annotated + 1] = p
          elseif a:find("^%-%-%-@return ") then
            after_return = true
          end
        end
        t.eq(table.concat(annotated, ","), table.concat(expected, ","), name .. " @param")
        checked = checked + 1
      end
      if not line:find("^%-%-%-") then block = {} end
    end
  end
  t.eq(checked, 75, "functions checked")
end)

t.finish()
