// Lua entries that read from the daemon: event waits, status tables, text read-outs, and the
// event-database lock.

#include "lua_entries.h"
#include "lua_support.h"
#include "qvam/amInterface.h"

namespace qvsp::lua {

int event_db_lock(lua_State*) {
  event_db_section.Enter();
  return 0;
}

int event_db_unlock(lua_State*) {
  event_db_section.Leave();
  return 0;
}

}  // namespace qvsp::lua
