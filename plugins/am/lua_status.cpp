// Lua entries that read from the daemon: event waits, status tables, text read-outs, and the
// event-database lock.

#include <cstdint>
#include <string>

#include "amInterface.h"
#include "lua_entries.h"
#include "lua_support.h"

namespace qvsp::lua {

namespace {

using EventWait = std::string (*)(int fd, void* shouldExitChannel);

// Supplies the third argument so that the call fits EventWait, which the three other waits match
// directly.
std::string get_event_5s(int fd, void* channel) { return qvam_get_event(fd, channel, 5000); }

// Argument 1 is the event socket from "init", argument 2 the exit channel: the block of a
// userdata whose first field is a descriptor that another thread makes readable to end the wait.
int wait_for_event(lua_State* L, const char* trace_name, EventWait wait) {
  // Checked outside the body, so a wrong type raises its Lua error before any wait begins.
  const int fd = static_cast<int>(luaL_checkinteger(L, 1));
  // Gives null for anything but a userdata, so a number or a table leads to the warning below just
  // as nil does.
  void* channel = lua_touserdata(L, 2);
  return run(L, [&](lua_State* S) {
    // This only warns: the wait is still called, with a null channel.
    if (channel == nullptr) {
      PLUGIN_WARN_AS(trace_name,
                     "bad argument #2 - shouldExitChannel not setup (userdata expected, got nil)");
    }
    // The calling script stands still until the wait returns.
    const std::string line = wait(fd, channel);
    return push_bytes(S, line) ? 1 : -1;
  });
}

// Table fields; these run in protected mode (push_protected).
void set_flag(lua_State* L, const char* key, bool value) {
  // The table has to be on the top of the stack on entry. The value goes above it, which puts the
  // table at -2, and lua_setfield pops the value, so the table is on top again for the next field.
  lua_pushboolean(L, value);
  lua_setfield(L, -2, key);
}

// A counter goes out as a float converted from its unsigned value: 2^64 - 1 is a large positive
// number, never -1.
void set_counter(lua_State* L, const char* key, uint64_t value) {
  // A double holds integers exactly up to 2^53; above that the script sees a rounded value, such
  // as 9007199254740992 for 9007199254740993.
  lua_pushnumber(L, static_cast<lua_Number>(value));
  lua_setfield(L, -2, key);
}

void set_text(lua_State* L, const char* key, const wxScopedCharBuffer& utf8) {
  // Lua makes its own copy of the bytes, so the buffer need only live until this returns.
  lua_pushlstring(L, utf8.data(), utf8.length());
  lua_setfield(L, -2, key);
}

}  // namespace

int get_event(lua_State* L) { return wait_for_event(L, "GetEvent", get_event_5s); }
int get_ac_event(lua_State* L) { return wait_for_event(L, "GetAcEvent", qvam_get_ac_event); }
int get_sensor_event(lua_State* L) {
  return wait_for_event(L, "GetSensorEvent", qvam_get_sensor_event);
}
int get_dc_event(lua_State* L) { return wait_for_event(L, "GetDcEvent", qvam_get_dc_event); }

int im_get_status(lua_State* L) {
  return run(L, [](lua_State* S) {
    QvIm_Status status;
    const int result = qvam_im_get_status(status);
    lua_pushinteger(S, result);
    // Zero means success. Otherwise the status is the only result and its fields are not read.
    if (result != 0) {
      PLUGIN_TRACE_AS("ImGetStatus", "qvam_im_get_status failed %d", result);
      return 1;
    }
    // The buffer may point into the string's own conversion: keep both.
    const wxString rulesets = from_locale(status.rulesetList);
    // Converted ahead of the protected call, whose body then creates no C++ object with a
    // destructor: a Lua error there may leave by longjmp and skip destructors.
    const wxScopedCharBuffer rulesets_utf8 = rulesets.utf8_str();
    const int pushed = push_protected(S, [&](lua_State* P) {
      // Room for the 11 named fields set below. The number only saves the table from growing, but
      // should follow when a field is added.
      lua_createtable(P, 0, 11);
      set_flag(P, "buildingBaseline", status.buildingBaseline);
      set_flag(P, "scanningForChanges", status.scanningForChanges);
      set_flag(P, "baselineExists", status.baselineExists);
      set_flag(P, "migrationComplete", status.migrationComplete);
      set_counter(P, "baselineScanTime", status.baselineScanTime);
      set_counter(P, "baselineItemsAdded", status.baselineItemsAdded);
      set_counter(P, "baselineBytesAdded", status.baselineBytesAdded);
      set_counter(P, "baselineItemsVisited", status.baselineItemsVisited);
      set_text(P, "rulesetList", rulesets_utf8);
      set_flag(P, "importingRuleset", status.importingRuleset);
      set_counter(P, "rulesetError", status.rulesetError);
      return 1;
    });
    // The table could not be built, so the body reports failure with -1, although the status is
    // already on the stack.
    if (pushed < 0) return -1;
    PLUGIN_TRACE_AS("ImGetStatus", "qvam_im_get_status succeeded");
    // The status, then the table that push_protected left above it.
    return 2;
  });
}

int get_ac_status(lua_State* L) {
  return run(L, [](lua_State* S) {
    QvAc_Status status;
    const int result = qvam_get_ac_status(status);
    lua_pushinteger(S, result);
    if (result != 0) {
      PLUGIN_TRACE_AS("GetAcStatus", "qvam_get_ac_status failed %d", result);
      return 1;
    }
    // Going through c_str() ends the text at its first zero character.
    const wxString rulesets(status.rulesetList.c_str());
    const wxScopedCharBuffer rulesets_utf8 = rulesets.utf8_str();
    // Every field but the sixth flag, which is the daemon's alone.
    const int pushed = push_protected(S, [&](lua_State* P) {
      // Room for the 12 fields below; again a size hint, not a limit.
      lua_createtable(P, 0, 12);
      set_flag(P, "lockdown", status.lockdown);
      set_flag(P, "creatingInventory", status.creatingInventory);
      set_flag(P, "inventoryExists", status.inventoryExists);
      set_flag(P, "autoAuthorize", status.autoAuthorize);
      set_counter(P, "autoAuthorizeStartTime", status.autoAuthorizeStartTime);
      set_counter(P, "autoAuthorizeEndTime", status.autoAuthorizeEndTime);
      set_counter(P, "inventoryItemsAdded", status.inventoryItemsAdded);
      set_counter(P, "inventoryBytesAdded", status.inventoryBytesAdded);
      set_counter(P, "inventoryItemsVisited", status.inventoryItemsVisited);
      set_text(P, "rulesetList", rulesets_utf8);
      set_flag(P, "importingRuleset", status.importingRuleset);
      set_counter(P, "rulesetError", status.rulesetError);
      return 1;
    });
    if (pushed < 0) return -1;
    PLUGIN_TRACE_AS("GetAcStatus", "qvam_get_ac_status succeeded");
    return 2;
  });
}

int get_dc_status(lua_State* L) {
  return run(L, [](lua_State* S) {
    QvDc_Status status;
    const int result = qvam_get_dc_status(status);
    lua_pushinteger(S, result);
    if (result != 0) {
      // Logged as a warning, where the IM and AC entries only trace a failure.
      PLUGIN_WARN_AS("GetDcStatus", "qvam_get_dc_status failed %d", result);
      return 1;
    }
    const int pushed = push_protected(S, [&](lua_State* P) {
      // A table even for a single flag, so the results have the same form as those of the other
      // status entries: status, then table.
      lua_createtable(P, 0, 1);
      set_flag(P, "adapterRunning", status.adapterRunning);
      return 1;
    });
    if (pushed < 0) return -1;
    PLUGIN_TRACE_AS("GetDcStatus", "qvam_get_dc_status succeeded");
    return 2;
  });
}

int sap_status(lua_State* L) {
  return run(L, [](lua_State* S) {
    QvSap_Status status;
    std::string error;
    // Here the call returns success as a boolean and there is no status number. The script gets
    // nil and the error text on failure, or the table and nil on success, so it can test the first
    // result.
    if (!qvam_sap_get_status(status, error)) {
      lua_pushnil(S);
      return push_bytes(S, error) ? 2 : -1;
    }
    const int pushed = push_protected(S, [&](lua_State* P) {
      lua_createtable(P, 0, 6);
      set_counter(P, "session", status.session);
      set_counter(P, "sessionRejected", status.sessionRejected);
      set_counter(P, "sessionTotal", status.sessionTotal);
      set_counter(P, "sessionLastTime", status.sessionLastTime);
      set_counter(P, "scanTotal", status.scanTotal);
      set_counter(P, "scanLastTime", status.scanLastTime);
      return 1;
    });
    if (pushed < 0) return -1;
    // Fills the error's place, keeping two results on both paths.
    lua_pushnil(S);
    return 2;
  });
}

int get_metrics(lua_State* L) {
  return run(L, [](lua_State* S) {
    std::string metrics;
    qvam_get_metrics(metrics);
    // There is no status to return: if the call writes nothing, the script gets an empty string.
    return push_bytes(S, metrics) ? 1 : -1;
  });
}

namespace {

using SensorQuery = void (*)(std::string& result, unsigned int limit, unsigned long lastId,
                             unsigned long timeNow);

// Kept at Lua's full width so that the traces show what the script passed; query_sensor narrows
// the values only for the call.
struct SensorArgs {
  lua_Integer limit, last_id, time_now;
};

SensorArgs check_sensor_args(lua_State* L) {
  // A braced list is evaluated from left to right, so with several bad arguments the error names
  // the first one.
  return {luaL_checkinteger(L, 1), luaL_checkinteger(L, 2), luaL_checkinteger(L, 3)};
}

std::string query_sensor(SensorQuery query, const SensorArgs& args) {
  std::string out;
  // The limit keeps its low 32 bits: 4294967297 is queried as 1, though the trace shows the full
  // number.
  query(out, static_cast<unsigned int>(args.limit), static_cast<unsigned long>(args.last_id),
        static_cast<unsigned long>(args.time_now));
  return out;
}

}  // namespace

int get_sensor_activity(lua_State* L) {
  const SensorArgs args = check_sensor_args(L);
  return run(L, [&](lua_State* S) {
    const std::string out = query_sensor(qvam_get_sensor_activity, args);
    // The trace shows the output up to its first zero byte; the script gets all of it.
    PLUGIN_TRACE_AS("GetSensorActivity",
                    "sensor_activity: %s, limit: %lld, lastId: %lld, timeNow: %lld", out.c_str(),
                    static_cast<long long>(args.limit), static_cast<long long>(args.last_id),
                    static_cast<long long>(args.time_now));
    return push_bytes(S, out) ? 1 : -1;
  });
}

int get_sensor_indicator(lua_State* L) {
  const SensorArgs args = check_sensor_args(L);
  return run(L, [&](lua_State* S) {
    // Takes the same path as get_sensor_activity and differs only in the query and the trace.
    const std::string out = query_sensor(qvam_get_sensor_indicator, args);
    PLUGIN_TRACE_AS("GetSensorIndicator",
                    "sensor_indicator: %s, limit: %lld, lastId: %lld, timeNow: %lld", out.c_str(),
                    static_cast<long long>(args.limit), static_cast<long long>(args.last_id),
                    static_cast<long long>(args.time_now));
    return push_bytes(S, out) ? 1 : -1;
  });
}

int get_blp_drivers_status(lua_State* L) {
  return run(L, [](lua_State* S) {
    const wxString text = qvam_get_blp_drivers_status();
    // The buffer may point into the string's own conversion, so the string has to outlive it.
    const wxScopedCharBuffer utf8 = text.utf8_str();
    PLUGIN_TRACE_AS("qvam_get_blp_drivers_status_lua", "BLP drivers status : %s", utf8.data());
    return SLB3::internal::PushBytes(S, utf8.data(), utf8.length()) ? 1 : -1;
  });
}

namespace {

// How many times this thread holds the event-database lock. An unlock by a thread that does not
// hold it must leave the holder alone; counting here keeps it from reaching the lock at all.
thread_local int event_db_held = 0;

}  // namespace

int event_db_lock(lua_State*) {
  // Waits while another thread holds the lock. A thread that already holds it enters again at
  // once.
  event_db_section.Enter();
  // Counted only after Enter has returned, so a thread still waiting does not count as a holder.
  // The counter is per thread and needs no lock.
  ++event_db_held;
  return 0;
}

int event_db_unlock(lua_State*) {
  // Each lock needs its own unlock on the same thread: after lock, lock, unlock the count is 1 and
  // the lock is still held, and the second unlock frees it. A third finds 0 and does nothing.
  if (event_db_held > 0) {
    --event_db_held;
    event_db_section.Leave();
  }
  // An ignored unlock looks the same to the script as a real one: neither returns a result.
  return 0;
}

}  // namespace qvsp::lua
