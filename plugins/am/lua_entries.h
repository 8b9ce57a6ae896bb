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
int get_event(lua_State* L);         // "get_event"
int get_ac_event(lua_State* L);      // "get_ac_event"
int get_sensor_event(lua_State* L);  // "get_sensor_event"
int get_dc_event(lua_State* L);      // "get_dc_event"
int event_db_lock(lua_State* L);     // "event_db_lock"
int event_db_unlock(lua_State* L);   // "event_db_unlock"

// Commands.
int update_feature(lua_State* L);         // "update_feature"
int interested_mqtt_topic(lua_State* L);  // "interested_mqtt_topic"
int process_scan_flow(lua_State* L);      // "process_scan_flow"
int get_process_chain(lua_State* L);      // "get_process_chain"

}  // namespace lua
}  // namespace qvsp
