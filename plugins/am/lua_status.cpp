// Lua entries that read from the daemon: event waits, status tables, text read-outs, and the
// event-database lock.

#include <string>

#include "lua_entries.h"
#include "lua_support.h"
#include "qvam/amInterface.h"

namespace qvsp::lua {

namespace {

using EventWait = std::string (*)(int fd, void* shouldExitChannel);

std::string get_event_5s(int fd, void* channel) { return qvam_get_event(fd, channel, 5000); }

// Argument 1 is the event socket from "init", argument 2 the exit channel: the block of a
// userdata whose first field is a descriptor that another thread makes readable to end the wait.
int wait_for_event(lua_State* L, const char* trace_name, EventWait wait) {
  const int fd = static_cast<int>(luaL_checkinteger(L, 1));
  void* channel = lua_touserdata(L, 2);
  return run(L, [&](lua_State* S) {
    if (channel == nullptr) {
      PLUGIN_WARN_AS(trace_name,
                     "bad argument #2 - shouldExitChannel not setup (userdata expected, got nil)");
    }
    const std::string line = wait(fd, channel);
    return push_bytes(S, line) ? 1 : -1;
  });
}

}  // namespace

int get_event(lua_State* L) { return wait_for_event(L, "GetEvent", get_event_5s); }
int get_ac_event(lua_State* L) { return wait_for_event(L, "GetAcEvent", qvam_get_ac_event); }
int get_sensor_event(lua_State* L) {
  return wait_for_event(L, "GetSensorEvent", qvam_get_sensor_event);
}
int get_dc_event(lua_State* L) { return wait_for_event(L, "GetDcEvent", qvam_get_dc_event); }

int event_db_lock(lua_State*) {
  event_db_section.Enter();
  return 0;
}

int event_db_unlock(lua_State*) {
  event_db_section.Leave();
  return 0;
}

}  // namespace qvsp::lua
