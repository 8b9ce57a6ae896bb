-- DecryptRuleset from the stock interpreter over files made with the command-line tools:
-- `openssl enc` for encryption and `zlib-flate` (package qpdf) for compression.

local t = require "testlib"
local qvam = require "qvsp"

local dir = assert(os.getenv("QVSP_TEST_TMP"), "QVSP_TEST_TMP")
local key = string.rep("k", 32)
local iv = string.rep("i", 16)

local function hex(s) return (s:gsub(".", function(c) return string.format("%02x", c:byte()) end)) end

local function write(name, bytes)
  local path = dir .. "/" .. name
  local f = assert(io.open(path, "wb"))
  f:write(bytes)
  f:close()
  return path
end

local function sh(command)
  local ok = os.execute(command)
  assert(ok, "failed: " .. command)
end

assert(os.execute("command -v zlib-flate >/dev/null"), "zlib-flate (package qpdf) is needed")

-- Rules with zero bytes and every byte value, over many 4096-byte reads.
local parts = {}
for i = 0, 3999 do
  parts[#parts + 1] = "rule " .. i .. " {" .. string.char(i % 256, 0, (i * 7) % 256) .. "}\n"
end
local content = table.concat(parts)

local plain = write("plain", content)
local function compressed_of(path)
  sh("zlib-flate -compress < " .. path .. " > " .. path .. ".z")
  return path .. ".z"
end
local function encrypted_of(path, cipher, k, v)
  local out = path .. "." .. cipher
  sh(string.format("openssl enc -%s -K %s %s -in %s -out %s", cipher, hex(k),
                   v and ("-iv " .. hex(v)) or "", path, out))
  return out
end
local z = compressed_of(plain)
local cbc = encrypted_of(plain, "aes-256-cbc", key, iv)
local cbc_z = encrypted_of(z, "aes-256-cbc", key, iv)
local ecb_z = encrypted_of(z, "aes-128-ecb", key:sub(1, 16), nil)

local function read_bytes(path)
  local f = assert(io.open(path, "rb"))
  local s = f:read("a")
  f:close()
  return s
end

-- The error value raised by DecryptRuleset: the message string itself.
local function error_of(path, options)
  local ok, err = pcall(qvam.DecryptRuleset, path, options)
  t.check(not ok, "expected an error")
  t.eq(type(err), "string", "error type")
  return err
end

t.case("every combination of stages gives the content", function()
  local cases = {
    { plain, {} },
    { plain, { encalg = "none", key = key, iv = iv, comp = "none" } },
    { plain, { encalg = "null", key = "x", iv = "y", comp = "null" } },
    { plain, { encalg = "", key = key, iv = iv, comp = "" } },
    { z, { comp = "z" } },
    { z, { comp = "zlib" } },
    { cbc, { encalg = "aes-256-cbc", key = key, iv = iv } },
    { cbc_z, { encalg = "aes-256-cbc", key = key, iv = iv, comp = "zlib" } },
    { ecb_z, { encalg = "aes-128-ecb", key = key:sub(1, 16), comp = "z" } },
  }
  for i, c in ipairs(cases) do
    local got = qvam.DecryptRuleset(c[1], c[2])
    t.eq(#got, #content, "length of case " .. i)
    t.check(got == content, "content of case " .. i)
  end
end)

t.case("an empty file gives the empty string", function()
  t.eq(qvam.DecryptRuleset(write("empty", ""), {}), "", "content")
end)

t.case("option errors, in their order", function()
  local missing = dir .. "/missing"
  local cases = {
    { cbc, "aes-256-cbc", "Expected table of options" },
    { missing, { encalg = "nope", comp = "gzip" }, "Failed to open " .. missing },
    { cbc, { encalg = "aes-999-cbc", comp = "gzip" }, "Unknown encryption cipher 'aes-999-cbc'" },
    { cbc, { encalg = "aes-256-cbc", key = key:sub(1, 16), iv = iv, comp = "gzip" },
      "Key length (16) does not match cipher 'aes-256-cbc' (32)" },
    { cbc, { encalg = "aes-256-cbc", iv = iv }, "Key length (0) does not match cipher 'aes-256-cbc' (32)" },
    { cbc, { encalg = "aes-256-gcm", key = key, iv = iv },
      "IV length (16) does not match cipher 'aes-256-gcm' (12)" },
    { cbc, { encalg = "aes-256-cbc", key = key, iv = iv, comp = "gzip" }, "Unsupported compression: gzip" },
  }
  for _, c in ipairs(cases) do t.eq(error_of(c[1], c[2]), c[3], t.show(c[3])) end
  t.raises("bad argument #1", qvam.DecryptRuleset, nil, {})
end)

t.case("read errors: bad padding, corrupt and cut compressed data", function()
  local enc = read_bytes(cbc)
  local zbytes = read_bytes(z)
  local corrupt = zbytes:sub(1, 200) .. string.char(zbytes:byte(201) ~ 0x55) .. zbytes:sub(202)
  local cases = {
    { write("cut.cbc", enc:sub(1, #enc - 16)), { encalg = "aes-256-cbc", key = key, iv = iv },
      "bad decrypt" },
    { write("corrupt.z", corrupt), { comp = "z" }, "invalid compressed data" },
    { write("cut.z", zbytes:sub(1, #zbytes // 2)), { comp = "z" }, "truncated compressed data" },
    { plain, { comp = "zlib" }, "invalid compressed data" },
  }
  for _, c in ipairs(cases) do
    local err = error_of(c[1], c[2])
    t.check(err:find("^Failed to read ruleset: error:%x+:.*" .. c[3] .. " %(%d+%)$"), err)
  end
end)

t.case("a FIFO, a directory or a device fails as a missing file does, at once", function()
  local fifo = dir .. "/fifo"
  sh("mkfifo " .. fifo)
  for _, path in ipairs({ fifo, dir, "/dev/zero" }) do
    for _, options in ipairs({ {}, { comp = "z" } }) do
      t.eq(error_of(path, options), "Failed to open " .. path, path)
    end
  end
  os.remove(fifo)
end)

t.finish()
