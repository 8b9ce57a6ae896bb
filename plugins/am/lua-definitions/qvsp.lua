---@meta qvsp
-- Definitions of the module "qvsp" for the Lua Language Server: the namespace SLB.qvam, which
-- require "qvsp" returns, with every entry's arguments and results (docs/lua.md has the details).
-- Point the server's workspace.library at the directory of this file. It is never loaded at run
-- time: keep it out of package.path, where it would hide the module qvsp.so.
--
-- Bound entries convert their arguments and never raise an error: a text is a string or a number
-- (anything else, nil or a missing argument gives none: for a uuid a global request); bytes the
-- same but empty instead of none; a UTF-8 text is a string (anything else is empty); a flag is Lua
-- truth. Raw entries raise the standard argument error for a bad string or integer.

---@class qvsp.sap
local sap = {}

---@class qvsp
local qvam = {}

---@type qvsp.sap
qvam.sap = sap

-- Constants: the scan modes.

---@type integer 0: commands guarded by the scan mode send nothing
qvam.QVAM_SCANMODE_DISABLE = 0
---@type integer 1: scanning with the cloud scan
qvam.QVAM_SCANMODE_KITE = 1
---@type integer 2: scanning without it
qvam.QVAM_SCANMODE_NOKITE = 2

-- Start-up, configuration and life cycle.

---Creates the event socket `<work directory>event_socket_<name>` and reads the command time-out.
---@param name? string|number the event socket's name, default "am"
---@return integer fd the listening event socket's descriptor, or -1
function qvam.init(name) end

---Sets the scan mode from the switches and sends the global configuration (code 1).
---@param text string the AmGlobalConfig XML
---@param smartscan? boolean default true
---@param am? boolean default true
---@param ac? boolean default false
---@param im? boolean default false
---@param sensor? boolean default false
---@param dc? boolean default false
---@param sap? boolean default false (read and traced only)
---@return integer status
---@return boolean updateComponent the daemon answered "UpdateComponent"
---@return false
function qvam.set_global_config(text, smartscan, am, ac, im, sensor, dc, sap) end

---Sends the machine configuration for `uuid` with its placeholders expanded (code 2, guarded).
---@param dom userdata the agent object
---@param uuid string
---@param text string the AmSecurityConfig XML
---@return integer status
---@return false
function qvam.set_config(dom, uuid, text) end

---@return integer mode 0, 1 or 2
function qvam.get_scanmode() end

---@return integer status 0
function qvam.exit() end

---Changes nothing.
function qvam.shutdown() end

---Changes nothing.
function qvam.restart_am_engine() end

---Changes nothing.
function qvam.routine_tasks() end

---Changes nothing.
function qvam.on_trace_changed() end

---@return integer status (code 33)
function qvam.stop_process() end

-- Events.

---Waits up to 5 s for the next event line.
---@param fd integer the descriptor from init
---@param channel? userdata the exit channel
---@return string line the event line, or "" when none came
function qvam.get_event(fd, channel) end

---Waits up to 5 s for the next application control event line.
---@param fd integer the descriptor from init
---@param channel? userdata the exit channel
---@return string line the event line, or ""
function qvam.get_ac_event(fd, channel) end

---@param fd integer
---@param channel? userdata
---@return string line always ""
function qvam.get_sensor_event(fd, channel) end

---@param fd integer
---@param channel? userdata
---@return string line always ""
function qvam.get_dc_event(fd, channel) end

---Takes the process-wide event-database lock (recursive).
function qvam.event_db_lock() end

---Releases the event-database lock; does nothing for a thread that does not hold it.
function qvam.event_db_unlock() end

-- Scans, updates and maintenance (bound).

---@param uuid? string|number none: a global request
---@return integer status (code 3)
function qvam.enqueue_scheduled(uuid) end

---@param uuid? string|number none: a global request
---@param unused? string|number
---@return integer status (code 4)
function qvam.enqueue_manual(uuid, unused) end

---Sends nothing.
---@param unused? string|number
---@return integer status 0
function qvam.enqueue_quick(unused) end

---@param uuid? string|number none: a global request
---@return integer status (code 6); 0 while the scan mode is 0
function qvam.scan_cancel(uuid) end

---@param uuid? string|number none: a global request
---@return string status the daemon's scan status text, its bytes (code 7); "" on failure
function qvam.get_status(uuid) end

---@return integer status (code 9); 0 while the scan mode is 0
function qvam.update_pattern() end

---@return string status the daemon's status text, its bytes (code 10); "" on failure
function qvam.get_qvva_status() end

---@param uuid? string|number none: a global request
---@return integer status (code 13)
function qvam.savestate(uuid) end

---@param uuid? string|number none: a global request
---@return integer status (code 14)
function qvam.restorestate(uuid) end

---@param uuid? string|number none: a global request
---@return integer status (code 15)
function qvam.imscan_enqueue_baseline(uuid) end

---@param uuid? string|number none: a global request
---@return integer status (code 16)
function qvam.imscan_enqueue_incremental(uuid) end

---@param uuid? string|number none: a global request
---@param text? string|number bytes; anything else is empty
---@return integer status (code 19)
function qvam.notify(uuid, text) end

---@return integer status (code 23)
function qvam.on_rts_schedule_check() end

---@param flag any Lua truth
---@return integer status (code 41)
function qvam.enable_self_protection(flag) end

---@param text? string UTF-8
---@return boolean ok the daemon answered 0 (code 36)
function qvam.get_rts_topn_scanned_files(text) end

---@param text? string UTF-8
---@return boolean ok the daemon answered 0 (code 37)
function qvam.get_rts_topn_busy_process(text) end

---@param text? string UTF-8
---@return boolean ok the daemon answered 0 (code 38)
function qvam.get_rts_topn_dir_path(text) end

-- Scans, updates and maintenance (raw).

---Sends nothing.
---@param a string
---@param b string
---@return integer status 0
---@return false
function qvam.update_feature(a, b) end

---@param topic string
---@return false
function qvam.interested_mqtt_topic(topic) end

---Sends nothing.
---@param a integer
---@param b integer
---@param c integer
---@param d string
---@param e integer
---@param f string
---@param g integer
function qvam.process_scan_flow(a, b, c, d, e, f, g) end

---@param pid integer
---@return string chain always ""
function qvam.get_process_chain(pid) end

-- Interactive scans and quarantine.

---@param uuid string
---@param request string UTF-8 JSON object
---@return integer status 0
---@return string answer the daemon's answer (UTF-8) or an error report (code 5)
function qvam.sync_manual(uuid, request) end

---@param uuid string
---@param request string UTF-8
---@return integer status
---@return string answer UTF-8; "" when none came (code 18)
function qvam.recommendation_scan(uuid, request) end

---@param uuid? string|number none: 0000-0000-0000
---@param file? string UTF-8
---@param unused? string UTF-8
---@return integer status 0 or 404 as the daemon answered, 500 otherwise (code 17)
function qvam.restore_quarantinedFile(uuid, file, unused) end

---@param uuid? string|number none: 0000-0000-0000
---@param file? string UTF-8
---@return integer status 0 or 404 as the daemon answered, 500 otherwise (code 49)
function qvam.delete_quarantinedFile(uuid, file) end

-- Application control (raw; -1 while the scan mode is 0).

---@param scanId string UTF-8, under 512 bytes
---@param cmd number
---@return integer status (code 24)
function qvam.build_inventory(scanId, cmd) end

---@param append any flag
---@param rulesetId string
---@param rulesetFile string UTF-8
---@return integer status (code 26)
function qvam.set_ruleset(append, rulesetId, rulesetFile) end

---@param lastItemId integer
---@param limit integer
---@param source integer
---@return integer status (code 25)
---@return string? file the inventory file name (UTF-8)
function qvam.get_inventory(lastItemId, limit, source) end

---Sends code 27; its status is not given back.
---@param enabled any flag
---@param lockdown any flag
---@param autoAuthorize any flag
---@param start number
---@param end_ number
function qvam.set_ac_config(enabled, lockdown, autoAuthorize, start, end_) end

---@class qvsp.ac_status
---@field lockdown boolean
---@field creatingInventory boolean
---@field inventoryExists boolean
---@field autoAuthorize boolean
---@field importingRuleset boolean
---@field autoAuthorizeStartTime number
---@field autoAuthorizeEndTime number
---@field inventoryItemsAdded number
---@field inventoryBytesAdded number
---@field inventoryItemsVisited number
---@field rulesetError number
---@field rulesetList string

---@return integer status (code 28)
---@return qvsp.ac_status? status_table
function qvam.get_ac_status() end

---@return integer status (code 30)
---@return number? numProcesses
---@return number? numFails
---@return string? failList UTF-8
function qvam.ac_check_running_processes() end

-- Integrity monitoring (raw; -1 while the scan mode is 0).

---@return integer status (code 42)
function qvam.im_build_baseline() end

---@return integer status (code 43)
function qvam.im_scan_for_changes() end

---@class qvsp.im_status
---@field buildingBaseline boolean
---@field scanningForChanges boolean
---@field baselineExists boolean
---@field importingRuleset boolean
---@field migrationComplete boolean
---@field baselineItemsAdded number
---@field baselineBytesAdded number
---@field baselineItemsVisited number
---@field baselineScanTime number
---@field rulesetError number
---@field rulesetList string

---@return integer status (code 45)
---@return qvsp.im_status? status_table
function qvam.im_get_status() end

---@param update any flag
---@param rulesetId string
---@param rulesetFile string UTF-8
---@return integer status (code 44)
function qvam.im_set_ruleset(update, rulesetId, rulesetFile) end

---@param dbPath string UTF-8
---@param dbKey string UTF-8; never traced
---@return integer status (code 46)
function qvam.im_migrate_baseline(dbPath, dbKey) end

---@param lastItemId integer
---@param lastTime integer
---@param limit integer
---@param entityType integer
---@return integer status (code 47)
---@return string? file the baseline file name (UTF-8)
function qvam.im_get_baseline(lastItemId, lastTime, limit, entityType) end

---@param enabled any flag
---@param first string ';'-separated UTF-8 list
---@param second string ';'-separated UTF-8 list
---@param third string ';'-separated UTF-8 list
---@return integer status (code 34); -12 when the body cannot be allocated
function qvam.im_realtime_status(enabled, first, second, third) end

-- Sensor, SAP and drivers (raw).

---@param flag boolean anything else: -1 without sending
---@return integer status (code 20); 0 while the scan mode is 0
function qvam.set_sapscan_ability(flag) end

---@return string metrics the daemon's metrics text, its bytes (code 22); "" on failure
function qvam.get_metrics() end

---@param limit integer
---@param lastId integer
---@param timeNow integer
---@return string result its bytes (code 31); "" on failure
function qvam.get_sensor_indicator(limit, lastId, timeNow) end

---@param limit integer
---@param lastId integer
---@param timeNow integer
---@return string result its bytes (code 32); "" on failure
function qvam.get_sensor_activity(limit, lastId, timeNow) end

---@param cmdId integer
---@param request string
---@param detail any flag: trace the request and response too
---@return integer status (code 40); -1 while the scan mode is 0
---@return string? response its bytes
function qvam.handle_sensor_cmd(cmdId, request, detail) end

---Sends code 35; its status is not given back.
---@param config string UTF-8
function qvam.set_sensor_xdr_config(config) end

---@class qvsp.sap_status
---@field session number
---@field sessionRejected number
---@field sessionTotal number
---@field sessionLastTime number
---@field scanTotal number
---@field scanLastTime number

---@return qvsp.sap_status? status (code 48)
---@return string? error the error text
function sap.status() end

---@return integer status 0
---@return {adapterRunning: boolean} status_table
function qvam.get_dc_status() end

---@return string status the drivers' status text, UTF-8 (code 50)
function qvam.get_blp_drivers_status() end

---@return integer done 1 when the daemon answered 0, else 0 (code 51)
function qvam.reset_blp_failure_count() end

-- Statistics.

---@param names table<string, integer> names to slot numbers (0 to 23)
function qvam.InitStats(names) end

---@return table<string, integer> names this state's name index
function qvam.StatNames() end

---@return table<integer, number> values slots 0 to 23
function qvam.GetStatsAll() end

---@param stat integer|string a slot number or a name of the InitStats table
---@param amount? number 0 or absent: 1
function qvam.IncStatsVar(stat, amount) end

-- On-demand scan requests and metrics.

---@param traceID string
---@param isScan any flag
---@return integer status 0, or 248 when 10 requests are open
---@return integer? moved how many milliseconds the request's expiry moved
function qvam.insert_ods_req(traceID, isScan) end

---@param traceID string
---@return integer status 0
function qvam.del_ods_req(traceID) end

---@return integer status 0
function qvam.remove_ods_timeout_req() end

---@return string? json the open requests
function qvam.get_ods_reqs() end

---@param errCode integer
---@param actCode integer
---@param batCount integer
---@param batTime integer
---@param fileCount integer
---@return integer status 0
function qvam.record_ods_metrics(errCode, actCode, batCount, batTime, fileCount) end

---@return string? json the metrics
function qvam.get_ods_metrics() end

-- Rulesets.

---@class qvsp.ruleset_options
---@field encalg string
---@field key string raw bytes
---@field iv string
---@field comp string

---Raises an error whose value is the message on every failure.
---@param path string
---@param options qvsp.ruleset_options
---@return string content the file's plain content
function qvam.DecryptRuleset(path, options) end

SLB = SLB or {}
SLB.qvam = qvam
return qvam
