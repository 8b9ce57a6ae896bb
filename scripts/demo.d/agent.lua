-- The agent's side of the demo, run by qva-agent: start-up, an event-loop thread, the global and
-- a machine's configuration, scans, status tables, a quarantine restore, and a clean stop.
local qvam = require "qvsp"
local here = arg[0]:match("(.*)/") or "."
local vm = "4c4c4544-0031-4410-8051-b4c04f4d3132"

local function say(text) io.write(text, "\n") io.flush() end
local function step(text) say("\n== " .. text) end
local function show(tbl, indent)
  local keys = {}
  for k in pairs(tbl) do keys[#keys + 1] = k end
  table.sort(keys)
  for _, k in ipairs(keys) do say((indent or "   ") .. k .. " = " .. tostring(tbl[k])) end
end

step("init: the event socket")
local fd = qvam.init(nil)
say("   qvam.init(nil) -> " .. fd .. ": the descriptor of the listening event socket, the work")
say("   directory's event_socket_am; the event functions take it")

step("an event-loop thread waits in get_event with an exit channel")
local exit = agent.exit_channel()
-- The loop signals these when the results of the scheduled and of the manual scan have come.
local results = {scheduled = agent.exit_channel(), manual = agent.exit_channel()}
local loop = agent.spawn(here .. "/events.lua", fd, exit, results.scheduled, results.manual)

step("before any configuration the readiness guard holds commands back")
say("   qvam.get_scanmode() -> " .. qvam.get_scanmode() ..
  " (the scan mode: 0 disabled until the configuration sets 1 or 2)")
say("   qvam.scan_cancel(vm) -> " .. qvam.scan_cancel(vm) .. " (skipped, nothing sent)")
say("   while the scan mode is 0, guarded commands send nothing and return their skip value")

step("set_global_config: the feature switches set the scan mode, the text goes to the daemon")
local status, update = qvam.set_global_config(
  '<AmGlobalConfig timeoutQvamCommandChannel="30" agentVersion="1.0"/>',
  true, true, false, true, false, false, false)
say(("   status %d, updateComponent %s, scan mode now %d"):format(status, tostring(update),
  qvam.get_scanmode()))
say("   (1: anti-malware with cloud scan; from here on the guard lets commands through)")

step("set_config: a machine's policy with placeholders in its scan lists")
local policy = [[
<AmSecurityConfig tenantId="7">
  <AntiMalwares><AntiMalware id="1" name="Default"/></AntiMalwares>
  <ScanFileLists><ScanFileList id="1" name="logs" items="${LOGDIR}/app.log,/etc/passwd"/></ScanFileLists>
  <ScanDirectoryLists>
    <ScanDirectoryList id="2" name="homes" items="${HOME}/Downloads,${DATA}/incoming,/tmp"/>
  </ScanDirectoryLists>
</AmSecurityConfig>]]
say("   " .. policy:gsub("\n", "\n   "))
status = qvam.set_config(dom, vm, policy)
say("   status " .. status .. " (the daemon logs what it received, placeholders expanded)")
say(("   the daemon gets not these %d bytes but the parsed tree printed again (len= of code 2)")
  :format(#policy))

step("queue a scheduled and a manual scan; their results arrive as events")
say("   each event line: uuid, the type's name in the plug-in's table (type 2: \"Am\"), body")
say("   enqueue_scheduled -> " .. qvam.enqueue_scheduled(vm))
say("   enqueue_manual    -> " .. qvam.enqueue_manual(vm, "manual"))
-- Until the event loop has shown both results (at most 10 s; a missing one ends the demo).
local deadline = agent.now_ms() + 10000
for _, scan in ipairs({"scheduled", "manual"}) do
  while not agent.signalled(results[scan]) do
    if agent.now_ms() > deadline then
      agent.signal(exit)  -- the loop ends first, so that the error ends the agent
      loop:join()
      error("no scan_results event of the " .. scan .. " scan within 10 s")
    end
    agent.sleep_ms(10)
  end
end

step("status tables")
local st, im = qvam.im_get_status()
say("   im_get_status -> " .. st) if st == 0 then show(im) end
local ac_st, ac = qvam.get_ac_status()
say("   get_ac_status -> " .. ac_st) if ac_st == 0 then show(ac) end
say("   get_status(vm) -> " .. qvam.get_status(vm))
say("   get_qvva_status -> " .. qvam.get_qvva_status())

step("restore the quarantined file the scan reported")
say("   restore_quarantinedFile -> " ..
  qvam.restore_quarantinedFile(vm, "/tmp/eicar.com", "") .. " (0 restored)")
say("   again                   -> " ..
  qvam.restore_quarantinedFile(vm, "/tmp/eicar.com", "") .. " (404: no longer in quarantine)")

step("stop the event thread through its exit channel")
agent.signal(exit)
local ok, err = loop:join()
say("   event thread joined: " .. tostring(ok) .. (err and (" " .. err) or ""))
