-- The set_config example of docs/protocol.md (tools/qvam-tap/examples.sh runs it under qva-agent):
--   qva-agent tools/qvam-tap/set_config.lua UUID
local q = require "qvsp"
-- The scan mode comes from the global configuration's switches; until then code 2 is skipped.
q.set_global_config("<AmGlobalConfig/>", true, true)
print(q.set_config(dom, arg[1], '<AmSecurityConfig/>'))
