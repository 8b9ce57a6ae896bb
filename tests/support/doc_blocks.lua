-- The fenced blocks of the documents, for tests/integration/docs.sh (which describes the marks).
--
--   lua5.3 doc_blocks.lua split OUTDIR FILE...   writes the blocks to run into OUTDIR: index (one
--                                                line "N KIND FILE LINE" a block), N.sh for a sh
--                                                block, N.K.cmd and N.K.out for the K-th command
--                                                of a console block and what it shows
--   lua5.3 doc_blocks.lua match EXPECTED ACTUAL  compares an output with what a document shows
--
-- split fails (status 1, one line per fault) on a block without an info string, on an unknown
-- kind and on a "$ " line in a block that is not run; match prints the first difference.

local kinds = {sh = true, console = true, text = true, lua = true, json = true, cpp = true,
               xml = true}

local function write(path, text)
  local f = assert(io.open(path, "w"))
  f:write(text)
  f:close()
end

local function split(outdir, files)
  local faults, index, n, illustrations = {}, {}, 0, 0
  for _, file in ipairs(files) do
    local lines = {}
    for line in io.lines(file) do lines[#lines + 1] = line end
    local i = 1
    while i <= #lines do
      local indent, info = lines[i]:match("^(%s*)```%s*(.-)%s*$")
      if indent then
        local start, body = i, {}
        i = i + 1
        while i <= #lines and not lines[i]:match("^%s*```%s*$") do
          body[#body + 1] = lines[i]:sub(1, #indent) == indent and lines[i]:sub(#indent + 1)
                            or lines[i]
          i = i + 1
        end
        local words = {}
        for w in info:gmatch("%S+") do words[#words + 1] = w end
        local kind, illustration = words[1], false
        for k = 2, #words do illustration = illustration or words[k] == "illustration" end
        local where = file .. ":" .. start
        if not kind then
          faults[#faults + 1] = where .. ": a block without an info string (sh, console, text, "
                                .. "lua, json, cpp or xml; \"illustration\" after sh or console "
                                .. "when it is not run)"
        elseif not kinds[kind] then
          faults[#faults + 1] = where .. ": unknown block kind \"" .. kind .. "\""
        elseif illustration then
          illustrations = illustrations + 1
        elseif kind == "sh" or kind == "console" then
          n = n + 1
          local frames = info:find("%f[%w]frames%f[%W]") ~= nil
          index[#index + 1] = ("%d %s%s %s %d"):format(n, kind, frames and "-frames" or "", file,
                                                       start)
          if kind == "sh" then
            write(("%s/%d.sh"):format(outdir, n), table.concat(body, "\n") .. "\n")
          else
            local k, cmd, out = 0, nil, nil
            local function flush()
              if cmd then
                write(("%s/%d.%d.cmd"):format(outdir, n, k), table.concat(cmd, "\n") .. "\n")
                write(("%s/%d.%d.out"):format(outdir, n, k),
                      #out > 0 and table.concat(out, "\n") .. "\n" or "")
              end
            end
            for _, line in ipairs(body) do
              if line:match("^%$ ") or line == "$" then
                flush()
                k, cmd, out = k + 1, {line:sub(3)}, {}
              elseif cmd and #out == 0 and line:match("^> ") then
                cmd[#cmd + 1] = line:sub(3)  -- the next line of a command, after its prompt
              elseif cmd and cmd[#cmd]:match("\\$") and #out == 0 then
                cmd[#cmd + 1] = line  -- a continued command line
              elseif cmd then
                out[#out + 1] = line
              else
                faults[#faults + 1] = where .. ": a console block starts with output, not \"$ \""
                break
              end
            end
            flush()
          end
        elseif kind == "text" then
          for k, line in ipairs(body) do
            if line:match("^%$ ") then
              faults[#faults + 1] = ("%s:%d: a \"$ \" command in a text block (mark the block "
                                     .. "console, or console illustration)"):format(file, start + k)
              break
            end
          end
        end
      end
      i = i + 1
    end
  end
  write(outdir .. "/index", #index > 0 and table.concat(index, "\n") .. "\n" or "")
  for _, f in ipairs(faults) do io.stderr:write(f, "\n") end
  io.write(("%d blocks to run, %d illustrations\n"):format(n, illustrations))
  return #faults == 0
end

-- A line of the document matches a line of output exactly, except that "..." stands for any
-- text; a line that begins with "..." stands for any number of lines (none included).
local function line_pattern(expected)
  local parts, from = {}, 1
  while true do
    local at = expected:find("...", from, true)
    local piece = expected:sub(from, (at or 0) - 1)
    parts[#parts + 1] = piece:gsub("[%^%$%(%)%%%.%[%]%*%+%-%?]", "%%%0")
    if not at then break end
    from = at + 3
  end
  return "^" .. table.concat(parts, ".-") .. "$"
end

local function match(expected_file, actual_file)
  local exp, act = {}, {}
  for l in io.lines(expected_file) do exp[#exp + 1] = l end
  for l in io.lines(actual_file) do act[#act + 1] = l end
  local memo = {}
  local function m(i, j)  -- exp[i..] against act[j..]
    local key = i * 100003 + j
    if memo[key] ~= nil then return memo[key] end
    local r
    if i > #exp then
      r = j > #act
    elseif exp[i]:match("^%.%.%.") then
      r = m(i + 1, j) or (j <= #act and m(i, j + 1))
    else
      r = j <= #act and act[j]:match(line_pattern(exp[i])) ~= nil and m(i + 1, j + 1)
    end
    memo[key] = r
    return r
  end
  if m(1, 1) then return true end
  -- The first line that differs, in order, for the message.
  local j = 1
  for i, e in ipairs(exp) do
    if not e:match("^%.%.%.") then
      local found = false
      while j <= #act do
        local hit = act[j]:match(line_pattern(e)) ~= nil
        j = j + 1
        if hit then found = true break end
      end
      if not found then
        io.write(("shown line %d not in the output: %s\n"):format(i, e))
        break
      end
    end
  end
  io.write("---- shown:\n", table.concat(exp, "\n"), "\n---- output:\n", table.concat(act, "\n"),
           "\n")
  return false
end

local cmd = arg[1]
if cmd == "split" then
  os.exit(split(arg[2], {table.unpack(arg, 3)}) and 0 or 1)
elseif cmd == "match" then
  os.exit(match(arg[2], arg[3]) and 0 or 1)
end
io.stderr:write("usage: doc_blocks.lua split OUTDIR FILE... | match EXPECTED ACTUAL\n")
os.exit(2)
