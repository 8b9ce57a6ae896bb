// Statistics slots, the on-demand scan request list and the scan metrics counters, with the raw
// Lua entries that work on them.
//
// Lua errors are longjmps that skip C++ destructors: every entry reads and checks its arguments
// before it creates an object with a destructor or takes a lock, and pushes its results only
// after those are gone again.

#include "stats.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <list>
#include <memory>
#include <string>

#include "lua.hpp"
#include "lua_entries.h"
#include "qvacore/clock.h"
#include "qvam/trace.h"

namespace {

// Guarded by ods_requests_mutex. Passing the expiry removes nothing by itself: the entry still
// counts toward kMaxOdsRequests until remove_ods_timeout_req or del_ods_req takes it out.
struct OdsRequest {
  // The script's bytes: the identity of the request, compared exactly.
  std::string key;
  // The same text in the locale's conversion, as shown in get_ods_reqs.
  wxString traceId;
  long long expiry;
  bool isScan;
};

struct StatSlot {
  double value;
  bool set;
};

// No member has an initialiser, so the zero start comes from the static storage of `metrics`; a
// local ScanMetrics would hold indeterminate values.
struct ScanMetrics {
  uint64_t sumOfBatchCount, sumOfBatchTime, sumOfFileCount;
  uint64_t amFeatureNotEnable, manualScanConfigNotSet, noPermission, tooManyInstnace,
      securityPlatformShutdown, internalError;
  uint64_t unspecified, pass, del, quarantine;
};

// Zero-initialised storage; the objects with constructors follow in their construction order.
StatSlot stat_slots[qvsp::kStatSlots];
ScanMetrics metrics;

std::list<OdsRequest> ods_requests;
wxMutex ods_requests_mutex;
wxMutex metrics_mutex;

}  // namespace

wxCriticalSection StatsCS;

// An index out of range is ignored without a sign, as there is no Lua state here to raise an error
// in; IncStatsVar has its index checked by stat_slot beforehand.
void IncStatVar(int index, int amount) {
  if (index < 0 || index >= qvsp::kStatSlots) return;
  wxCriticalSectionLocker lock(StatsCS);
  stat_slots[index].set = true;
  stat_slots[index].value += static_cast<double>(amount);
}

namespace {

constexpr char kStatsIndexKey[] = "qvp.ac.stats.index";

// Truncates toward zero; values beyond int saturate, NaN gives 0.
int truncate_to_int(lua_Number n) {
  // The tests come before the cast because converting NaN or a double beyond int is undefined in
  // C++. So -3.9 gives -3 and 1e12 gives INT_MAX.
  if (std::isnan(n)) return 0;
  if (n >= static_cast<lua_Number>(INT_MAX)) return INT_MAX;
  if (n <= static_cast<lua_Number>(INT_MIN)) return INT_MIN;
  return static_cast<int>(n);
}

// The slot named by argument 1: an index, or a name looked up in the state's stats index table.
// Raises the argument error when there is none.
int stat_slot(lua_State* L) {
  int index;
  // lua_isnumber also accepts strings that convert to numbers, so "7" is taken as index 7 and
  // never looked up as a name. luaL_checkinteger raises for a number with a fraction, such as 1.5.
  if (lua_isnumber(L, 1)) {
    index = static_cast<int>(luaL_checkinteger(L, 1));
  } else {
    if (lua_getfield(L, LUA_REGISTRYINDEX, kStatsIndexKey) != LUA_TTABLE)
      luaL_argerror(L, 1, "Stats not set");
    lua_pushvalue(L, 1);
    // A raw read, so no metamethod runs. An unknown name reads as nil and fails the number test
    // below.
    lua_rawget(L, -2);
    int is_number = 0;
    const lua_Number found = lua_tonumberx(L, -1, &is_number);
    if (!is_number) luaL_argerror(L, 1, "Unknown stat");
    lua_pop(L, 2);
    // Anything outside (-1, 24) is out of range however it would truncate.
    index = found > -1.0 && found < qvsp::kStatSlots ? static_cast<int>(found) : -1;
  }
  if (static_cast<unsigned>(index) >= static_cast<unsigned>(qvsp::kStatSlots))
    luaL_argerror(L, 1, "Index out of range");
  return index;
}

int InitStats(lua_State* L) {
  if (!lua_istable(L, 1)) return luaL_argerror(L, 1, "Expected list of stats");
  // The registry gets a reference to the script's table, not a copy: names the script adds later
  // are found by stat_slot too, and StatNames hands out this same table.
  lua_pushvalue(L, 1);
  lua_setfield(L, LUA_REGISTRYINDEX, kStatsIndexKey);
  return 0;
}

int StatNames(lua_State* L) {
  if (lua_getfield(L, LUA_REGISTRYINDEX, kStatsIndexKey) != LUA_TTABLE) {
    lua_pop(L, 1);
    lua_newtable(L);
  }
  return 1;
}

int GetStatsAll(lua_State* L) {
  double values[qvsp::kStatSlots];
  {
    wxCriticalSectionLocker lock(StatsCS);
    for (int i = 0; i < qvsp::kStatSlots; ++i)
      values[i] = stat_slots[i].set ? stat_slots[i].value : 0.0;
  }
  // Slots are numbered from 0 while Lua's array part starts at 1, hence the room for one hash
  // entry: key 0.
  lua_createtable(L, qvsp::kStatSlots, 1);
  for (int i = 0; i < qvsp::kStatSlots; ++i) {
    lua_pushnumber(L, values[i]);
    lua_rawseti(L, -2, i);
  }
  return 1;
}

int IncStatsVar(lua_State* L) {
  const int index = stat_slot(L);
  const lua_Number amount = lua_tonumberx(L, 2, nullptr);
  // A missing or non-numeric amount reads as 0 and so counts as 1, as does an explicit 0. The test
  // looks at the untruncated number: 0.5 is not 0, truncates to 0 and adds nothing, yet marks the
  // slot as set.
  IncStatVar(index, amount == 0 ? 1 : truncate_to_int(amount));
  return 0;
}

// Linear search by exact bytes. The caller must hold ods_requests_mutex for as long as it uses the
// iterator, since another thread could otherwise erase the entry.
std::list<OdsRequest>::iterator find_request(const std::string& key) {
  return std::find_if(ods_requests.begin(), ods_requests.end(),
                      [&key](const OdsRequest& r) { return r.key == key; });
}

// Called only after the try block has ended: raising inside it would longjmp past the lock and the
// strings, so the handlers just set a flag.
int raise_out_of_memory(lua_State* L) { return luaL_error(L, "not enough memory"); }

// Returns 0 and the milliseconds by which the expiry moved, or kOdsTooManyRequests alone when the
// list is full. A new entry reports 0; one whose expiry goes from 50000 to 53000 reports 3000.
int InsertODSRequest(lua_State* L) {
  size_t length = 0;
  const char* text = luaL_checklstring(L, 1, &length);
  const bool is_scan = lua_toboolean(L, 2) != 0;
  int status = 0;
  long long moved = 0;
  bool failed = false;
  try {
    std::string key(text, length);
    wxString trace_id(text, wxConvLibc, length);
    wxMutexLocker lock(ods_requests_mutex);
    const long long expiry = QvaCore::TimeNowMillis() + qvsp::kOdsRequestLifetimeMs;
    PLUGIN_TRACE("insert_ods_req traceID:%s, isScan:%d", text, is_scan ? 1 : 0);
    auto found = find_request(key);
    // The search comes before the size check, so a known request can be refreshed even when the
    // list is full; only a new one is refused.
    if (found != ods_requests.end()) {
      moved = expiry - found->expiry;
      found->isScan = is_scan;
      found->expiry = expiry;
    } else if (ods_requests.size() >= static_cast<size_t>(qvsp::kMaxOdsRequests)) {
      PLUGIN_TRACE("insert_ods_req too many requests(%d)", static_cast<int>(ods_requests.size()));
      status = qvsp::kOdsTooManyRequests;
    } else {
      ods_requests.push_back({std::move(key), std::move(trace_id), expiry, is_scan});
    }
  } catch (const std::exception&) {
    failed = true;
  }
  if (failed) return raise_out_of_memory(L);
  lua_pushinteger(L, status);
  if (status != 0) return 1;
  lua_pushinteger(L, moved);
  return 2;
}

int DeleteODSRequest(lua_State* L) {
  size_t length = 0;
  const char* text = luaL_checklstring(L, 1, &length);
  bool failed = false;
  try {
    const std::string key(text, length);
    wxMutexLocker lock(ods_requests_mutex);
    PLUGIN_TRACE("del_ods_req traceID:%s", text);
    auto found = find_request(key);
    if (found != ods_requests.end()) ods_requests.erase(found);
  } catch (const std::exception&) {
    failed = true;
  }
  if (failed) return raise_out_of_memory(L);
  lua_pushinteger(L, 0);
  return 1;
}

int RemoveODSTimeoutRequest(lua_State* L) {
  {
    wxMutexLocker lock(ods_requests_mutex);
    const long long now = QvaCore::TimeNowMillis();
    // A request with isScan set is kept however old it is. It leaves through del_ods_req, or
    // through this sweep once insert_ods_req has cleared the flag and the renewed expiry has
    // passed.
    ods_requests.remove_if([now](const OdsRequest& r) { return !r.isScan && now >= r.expiry; });
  }
  lua_pushinteger(L, 0);
  return 1;
}

// Builds a JSON object whose numbers are printed as exact integers, whatever their size.
class JsonObject {
 public:
  explicit JsonObject(cJSON* object) : object_(object), ok_(object != nullptr) {}

  void add(const char* name, unsigned long long value) { add_raw(name, "%llu", value); }
  void add_signed(const char* name, long long value) { add_raw(name, "%lld", value); }
  // Adds an empty object member and returns it (null when it could not be added).
  cJSON* add_object(const char* name) {
    // A failure sticks: later adds do nothing and ok() stays false, so callers can chain calls and
    // ask once at the end.
    cJSON* child = ok_ ? cJSON_AddObjectToObject(object_, name) : nullptr;
    ok_ = child != nullptr;
    return child;
  }
  bool ok() const { return ok_; }
  void fail() { ok_ = false; }

 private:
  template <typename T>
  void add_raw(const char* name, const char* format, T value) {
    if (!ok_) return;
    // The longest texts, 18446744073709551615 and -9223372036854775808, take 20 characters, 21
    // with the NUL. They go in as raw JSON because cJSON keeps numbers as doubles, which hold
    // every integer only up to 2^53.
    char text[24];
    std::snprintf(text, sizeof text, format, value);
    ok_ = cJSON_AddRawToObject(object_, name, text) != nullptr;
  }

  cJSON* object_;
  bool ok_;
};

using JsonTree = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

JsonTree new_json_object() { return JsonTree(cJSON_CreateObject(), &cJSON_Delete); }

// The tree printed without whitespace; null when anything failed on the way.
char* print_json(const JsonTree& root, bool ok) {
  // The printed text is separate memory, so it outlives the tree and the caller's lock; push_json
  // frees it.
  return ok && root ? cJSON_PrintUnformatted(root.get()) : nullptr;
}

// Pushes the printed text, or nil when there is none.
int push_json(lua_State* L, char* text) {
  if (!text) {
    lua_pushnil(L);
    return 1;
  }
  lua_pushstring(L, text);
  cJSON_free(text);
  return 1;
}

int GetODSRequests(lua_State* L) {
  char* text = nullptr;
  try {
    wxMutexLocker lock(ods_requests_mutex);
    const JsonTree root = new_json_object();
    JsonObject json(root.get());
    json.add("curRequestCount", ods_requests.size());
    cJSON* data = json.add_object("data");
    for (const OdsRequest& request : ods_requests) {
      if (!json.ok()) break;
      // A name the locale cannot convert becomes the empty name.
      const wxScopedCharBuffer name = request.traceId.mb_str(wxConvLibc);
      cJSON* entry = cJSON_CreateObject();
      // Attaching hands the entry to `data`. When that fails the entry still belongs to this
      // function and is deleted here; cJSON_Delete accepts null, which covers a failed creation.
      if (!entry || !cJSON_AddItemToObject(data, name.data() ? name.data() : "", entry)) {
        cJSON_Delete(entry);
        json.fail();
        break;
      }
      JsonObject member(entry);
      // The value is the request's expiry, not a time at which something completed.
      member.add_signed("lastCompleteTime", request.expiry);
      member.add("isScaning", request.isScan ? 1 : 0);
      if (!member.ok()) json.fail();
    }
    text = print_json(root, json.ok());
  } catch (const std::exception&) {
    text = nullptr;
  }
  return push_json(L, text);
}

int RecordODSMetrics(lua_State* L) {
  const int err_code = static_cast<int>(luaL_checkinteger(L, 1));
  const int act_code = static_cast<int>(luaL_checkinteger(L, 2));
  const lua_Integer bat_count = luaL_checkinteger(L, 3);
  const lua_Integer bat_time = luaL_checkinteger(L, 4);
  const lua_Integer file_count = luaL_checkinteger(L, 5);
  {
    wxMutexLocker lock(metrics_mutex);
    PLUGIN_TRACE(
        "RecordODSMetrics errCode=%d, actCode=%d, batCount=%lld, batTime=%lld, "
        "fileCount=%lld",
        err_code, act_code, static_cast<long long>(bat_count), static_cast<long long>(bat_time),
        static_cast<long long>(file_count));
    metrics.sumOfBatchCount += static_cast<uint64_t>(bat_count);
    metrics.sumOfBatchTime += static_cast<uint64_t>(bat_time);
    metrics.sumOfFileCount += static_cast<uint64_t>(file_count);
    // The two codes are counted independently: error 251 with action 0 raises both
    // amFeatureNotEnable and unspecified. A code not listed raises no counter, while the sums
    // above still include the call.
    switch (err_code) {
      case 251:
        ++metrics.amFeatureNotEnable;
        break;
      case 250:
        ++metrics.manualScanConfigNotSet;
        break;
      case 249:
        ++metrics.noPermission;
        break;
      case 248:
        ++metrics.tooManyInstnace;
        break;
      case 247:
        ++metrics.securityPlatformShutdown;
        break;
      case 255:
        ++metrics.internalError;
        break;
      default:
        break;
    }
    switch (act_code) {
      case 0:
        ++metrics.unspecified;
        break;
      case 1:
        ++metrics.pass;
        break;
      case 2:
        ++metrics.del;
        break;
      case 3:
        ++metrics.quarantine;
        break;
      default:
        break;
    }
  }
  lua_pushinteger(L, 0);
  return 1;
}

int GetODSMetrics(lua_State* L) {
  char* text = nullptr;
  try {
    // Lock order: the metrics mutex, then the request-list mutex inside it.
    wxMutexLocker lock(metrics_mutex);
    const JsonTree root = new_json_object();
    JsonObject json(root.get());
    size_t requests;
    {
      wxMutexLocker list_lock(ods_requests_mutex);
      requests = ods_requests.size();
    }
    json.add("curRequestCount", requests);
    json.add("sumOfBatchCount", metrics.sumOfBatchCount);
    json.add("sumOfBatchTime", metrics.sumOfBatchTime);
    json.add("sumOfFileCount", metrics.sumOfFileCount);
    JsonObject errors(json.add_object("errorCount"));
    errors.add("amFeatureNotEnable", metrics.amFeatureNotEnable);
    errors.add("manualScanConfigNotSet", metrics.manualScanConfigNotSet);
    errors.add("noPermission", metrics.noPermission);
    errors.add("tooManyInstnace", metrics.tooManyInstnace);
    errors.add("securityPlatformShutdown", metrics.securityPlatformShutdown);
    errors.add("internalError", metrics.internalError);
    JsonObject actions(json.add_object("actionCount"));
    actions.add("unspecified", metrics.unspecified);
    actions.add("pass", metrics.pass);
    actions.add("delete", metrics.del);
    actions.add("quarantine", metrics.quarantine);
    // A failed add inside a nested object does not reach `json`, so all three states are checked;
    // otherwise a counter could be missing from the text unnoticed.
    text = print_json(root, json.ok() && errors.ok() && actions.ok());
  } catch (const std::exception&) {
    text = nullptr;
  }
  return push_json(L, text);
}

}  // namespace

// Expects the target table on top of the stack. Each rawset pops the name and function pushed
// above the table, so it is at -3 every time, and bypasses any __newindex.
void register_stats_entries(lua_State* L) {
  static const luaL_Reg entries[] = {
      {"InitStats", InitStats},
      {"StatNames", StatNames},
      {"GetStatsAll", GetStatsAll},
      {"IncStatsVar", IncStatsVar},
      {"insert_ods_req", InsertODSRequest},
      {"del_ods_req", DeleteODSRequest},
      {"remove_ods_timeout_req", RemoveODSTimeoutRequest},
      {"get_ods_reqs", GetODSRequests},
      {"record_ods_metrics", RecordODSMetrics},
      {"get_ods_metrics", GetODSMetrics},
  };
  for (const luaL_Reg& entry : entries) {
    lua_pushstring(L, entry.name);
    lua_pushcfunction(L, entry.func);
    lua_rawset(L, -3);
  }
}
