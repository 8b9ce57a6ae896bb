#!/usr/bin/env bash
# qva-agent as a host: exit status, the script's arguments, the agent object and the threads of
# agent.spawn.
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
agent() { "$build/qva-agent" "$@"; }

# Exit status: 0 at the end of the script, 1 on a Lua error with message and traceback, or the
# code of os.exit.
echo 'local x = 1' >"$work/ok.lua"
agent "$work/ok.lua" || fail "a script that ends gives 0"
printf 'local function f() error("deliberate") end\nf()\n' >"$work/error.lua"
status=0; agent "$work/error.lua" 2>"$work/error.err" || status=$?
[ "$status" = 1 ] || fail "a Lua error gives 1, got $status"
grep -q 'error.lua:1: deliberate' "$work/error.err" || fail "error message"
grep -q 'stack traceback' "$work/error.err" || fail "traceback"
echo 'os.exit(7)' >"$work/exit.lua"
status=0; agent "$work/exit.lua" || status=$?
[ "$status" = 7 ] || fail "os.exit(7) gives 7, got $status"
status=0; agent --bogus "$work/ok.lua" 2>/dev/null || status=$?
[ "$status" = 2 ] || fail "an unknown option gives 2"
status=0; agent "$work/missing.lua" 2>/dev/null || status=$?
[ "$status" = 1 ] || fail "a missing script gives 1"

# arg and ... as the stock interpreter has them.
cat >"$work/args.lua" <<'LUA'
local a, b = ...
print(arg[0]:match("[^/]*$"), arg[1], arg[2], a, b, select("#", ...), arg[-1] ~= nil)
LUA
out=$(agent --no-dom "$work/args.lua" one two) || fail "args.lua: exit status $?"
[ "$out" = $'args.lua\tone\ttwo\tone\ttwo\t2\ttrue' ] || fail "arg and ...: $out"

# The agent object, or nil without one; the module is found next to the program.
cat >"$work/dom.lua" <<'LUA'
local qvam = require "qvsp"
print(type(dom), dom and getmetatable(dom) or "-", type(qvam.get_scanmode))
LUA
out=$(agent "$work/dom.lua") || fail "dom.lua: exit status $?"
[ "$out" = $'userdata\tSLB.Dom\tfunction' ] || fail "dom is an SLB.Dom: $out"
out=$(agent --no-dom "$work/dom.lua") || fail "dom.lua --no-dom: exit status $?"
[ "$out" = $'nil\t-\tfunction' ] || fail "no dom with --no-dom: $out"

# Threads: values and exit channels cross into the new state; join reports errors.
cat >"$work/child.lua" <<'LUA'
local ch, n, f, s, b, x = ...
assert(math.type(n) == "integer" and f == 2.5 and s == "a\0b" and b == true and x == nil)
agent.signal(ch)
if n == 2 then error("child failed") end
LUA
cat >"$work/spawn.lua" <<LUA
local ch = agent.exit_channel()
assert(not agent.signalled(ch))
local ok = agent.spawn("$work/child.lua", ch, 1, 2.5, "a\0b", true, nil):join()
assert(ok == true and agent.signalled(ch))
local ok2, err = agent.spawn("$work/child.lua", agent.exit_channel(), 2, 2.5, "a\0b", true):join()
assert(ok2 == false and err:find("child failed", 1, true) and err:find("traceback", 1, true))
assert(not pcall(agent.spawn, "$work/child.lua", {}))
-- A handle never joined is joined when the state closes.
agent.spawn("$work/child.lua", agent.exit_channel(), 1, 2.5, "a\0b", true)
local t0 = agent.now_ms(); agent.sleep_ms(20); assert(agent.now_ms() - t0 >= 20)
print("spawn ok")
LUA
out=$(agent "$work/spawn.lua") || fail "spawn.lua: exit status $?"
[ "$out" = "spawn ok" ] || fail "spawn: $out"
echo "qva-agent: all checks passed"
