#pragma once

// The module's raw Lua entries (lua_CFunction handlers), registered by luaopen_qvsp under the
// names in the comments. Each reads its Lua arguments, calls one exported qvam_* function (or the
// event-database lock) and returns its results; none keeps state of its own.

#include <wx/thread.h>

#include "SLB3/lua.h"

namespace qvsp {

// Locked and unlocked by scripts through "event_db_lock" and "event_db_unlock"; nothing else in
// the plug-in takes it. Recursive.
extern wxCriticalSection event_db_section;

namespace lua {

// Status, events and read-outs.
int get_event(lua_State* L);               // "get_event"
int get_ac_event(lua_State* L);            // "get_ac_event"
int get_sensor_event(lua_State* L);        // "get_sensor_event"
int get_dc_event(lua_State* L);            // "get_dc_event"
int im_get_status(lua_State* L);           // "im_get_status"
int get_ac_status(lua_State* L);           // "get_ac_status"
int get_dc_status(lua_State* L);           // "get_dc_status"
int sap_status(lua_State* L);              // "status" of the sub-table "sap"
int get_metrics(lua_State* L);             // "get_metrics"
int get_sensor_activity(lua_State* L);     // "get_sensor_activity"
int get_sensor_indicator(lua_State* L);    // "get_sensor_indicator"
int get_blp_drivers_status(lua_State* L);  // "get_blp_drivers_status"
int event_db_lock(lua_State* L);           // "event_db_lock"
int event_db_unlock(lua_State* L);         // "event_db_unlock"

// Commands.
int update_feature(lua_State* L);              // "update_feature"
int restart_am_engine(lua_State* L);           // "restart_am_engine"
int interested_mqtt_topic(lua_State* L);       // "interested_mqtt_topic"
int process_scan_flow(lua_State* L);           // "process_scan_flow"
int get_process_chain(lua_State* L);           // "get_process_chain"
int sync_manual(lua_State* L);                 // "sync_manual"
int recommendation_scan(lua_State* L);         // "recommendation_scan"
int build_inventory(lua_State* L);             // "build_inventory"
int set_ruleset(lua_State* L);                 // "set_ruleset"
int get_inventory(lua_State* L);               // "get_inventory"
int set_ac_config(lua_State* L);               // "set_ac_config"
int ac_check_running_processes(lua_State* L);  // "ac_check_running_processes"
int handle_sensor_cmd(lua_State* L);           // "handle_sensor_cmd"
int set_sapscan_ability(lua_State* L);         // "set_sapscan_ability"
int im_realtime_status(lua_State* L);          // "im_realtime_status"
int set_sensor_xdr_config(lua_State* L);       // "set_sensor_xdr_config"
int im_build_baseline(lua_State* L);           // "im_build_baseline"
int im_scan_for_changes(lua_State* L);         // "im_scan_for_changes"
int im_set_ruleset(lua_State* L);              // "im_set_ruleset"
int im_migrate_baseline(lua_State* L);         // "im_migrate_baseline"
int im_get_baseline(lua_State* L);             // "im_get_baseline"
int reset_blp_failure_count(lua_State* L);     // "reset_blp_failure_count"

}  // namespace lua
}  // namespace qvsp

// The statistics entries of stats.cpp: sets InitStats, StatNames, GetStatsAll, IncStatsVar,
// insert_ods_req, del_ods_req, remove_ods_timeout_req, get_ods_reqs, record_ods_metrics and
// get_ods_metrics into the table on the top of the stack; the stack is left as it was.
void register_stats_entries(lua_State* L);
