// Statistics slots, the on-demand scan request list and the metrics counters, driven through
// their Lua entries in Lua states of this process (the objects behind them are process-wide).

#include "stats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <clocale>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "lua.hpp"
#include "lua_entries.h"
#include "qvacore/clock.h"

using testing_support::TraceCapture;

namespace {

// What a chunk left behind: either an error or the text of its results, in order.
struct Result {
  std::string error;  // empty when the chunk ran
  std::vector<std::string> values;
};

// A Lua state with the entries in the global table "qvam".
class Lua {
 public:
  // Each object has its own state, while the slots, request list and metrics behind the entries
  // are shared by the process. Tests therefore compare differences and not absolute values.
  Lua() : L(luaL_newstate()) {
    luaL_openlibs(L);
    lua_newtable(L);
    register_stats_entries(L);
    lua_setglobal(L, "qvam");
  }
  ~Lua() { lua_close(L); }

  // Loads and runs a chunk and turns each result into text with luaL_tolstring. That pushes the
  // text on top, so it is popped before the loop reads lua_gettop again. The final lua_settop
  // drops the results or the error, and the stack is as before.
  Result run(const std::string& code) {
    Result result;
    const int base = lua_gettop(L);
    if (luaL_loadstring(L, code.c_str()) != LUA_OK || lua_pcall(L, 0, LUA_MULTRET, 0) != LUA_OK) {
      result.error = lua_tostring(L, -1);
    } else {
      for (int i = base + 1; i <= lua_gettop(L); ++i) {
        result.values.push_back(luaL_tolstring(L, i, nullptr));
        lua_pop(L, 1);
      }
    }
    lua_settop(L, base);
    return result;
  }

  // The single result of `code` as text; fails the test on an error.
  std::string value(const std::string& code) {
    // A wrong number of results is reported but not fatal; the empty string returned for no
    // results then usually fails the caller's comparison too.
    Result r = run(code);
    EXPECT_EQ(r.error, "") << code;
    EXPECT_EQ(r.values.size(), 1u) << code;
    return r.values.empty() ? "" : r.values[0];
  }

  lua_State* const L;
};

// The counter `name` of a printed JSON object, read exactly.
unsigned long long json_counter(const std::string& json, const std::string& name) {
  // Searches for the name with its quotes and colon, so one name cannot match inside another. The
  // 3 added below skips those three characters. strtoull keeps all 64 bits, where a double would
  // round large counters.
  const size_t at = json.find("\"" + name + "\":");
  if (at == std::string::npos) {
    ADD_FAILURE() << name << " missing in " << json;
    return 0;
  }
  return std::strtoull(json.c_str() + at + name.size() + 3, nullptr, 10);
}

// Reads one slot through the Lua entry. The values are floats and print as "0.0", so they are
// parsed as doubles; index runs from 0 to 23.
double slot(Lua& lua, int index) {
  return std::stod(lua.value("return qvam.GetStatsAll()[" + std::to_string(index) + "]"));
}

// Milliseconds. Atomic because the clock may be read from a second thread, as in the test of
// argument errors.
std::atomic<int64_t> fake_now{1700000000000};
int64_t fake_clock() { return fake_now.load(); }

// What the entries show before any test of this program has run, whatever order the tests run
// in: taken by a global environment, whose set-up precedes every test.
struct FreshState {
  std::string slots, names, requests, metrics;
};
FreshState fresh;

class FreshStateEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    Lua lua;
    fresh.slots = lua.value(R"(
      local t, n = qvam.GetStatsAll(), 0
      for k, v in pairs(t) do
        if not (math.type(k) == "integer" and k >= 0 and k <= 23 and v == 0) then
          return "slot " .. tostring(k) .. " = " .. tostring(v)
        end
        n = n + 1
      end
      return n .. tostring(t[24]) .. tostring(t[0]))");
    fresh.names = lua.value("return next(qvam.StatNames()) == nil");
    fresh.requests = lua.value("return qvam.get_ods_reqs()");
    fresh.metrics = lua.value("return qvam.get_ods_metrics()");
  }
};
::testing::Environment* const kFreshStateEnvironment =
    ::testing::AddGlobalTestEnvironment(new FreshStateEnvironment);

TEST(StatsFreshProcess, EverythingStartsEmpty) {
  EXPECT_EQ(fresh.slots, "24nil0.0");
  EXPECT_EQ(fresh.names, "true");
  EXPECT_EQ(fresh.requests, R"({"curRequestCount":0,"data":{}})");
  EXPECT_EQ(fresh.metrics,
            R"({"curRequestCount":0,"sumOfBatchCount":0,"sumOfBatchTime":0,"sumOfFileCount":0,)"
            R"("errorCount":{"amFeatureNotEnable":0,"manualScanConfigNotSet":0,"noPermission":0,)"
            R"("tooManyInstnace":0,"securityPlatformShutdown":0,"internalError":0},)"
            R"("actionCount":{"unspecified":0,"pass":0,"delete":0,"quarantine":0}})");
}

// lua_next gives the names in no particular order, so they are sorted first, which puts capitals
// before small letters. lua_tostring on the key is fine here because the keys are strings;
// converting a numeric key in place would confuse lua_next.
TEST(Stats, RegistrationSetsTheTenEntriesAndKeepsTheStack) {
  lua_State* L = luaL_newstate();
  lua_newtable(L);
  const int top = lua_gettop(L);
  register_stats_entries(L);
  EXPECT_EQ(lua_gettop(L), top);
  std::vector<std::string> names;
  lua_pushnil(L);
  while (lua_next(L, -2)) {
    EXPECT_TRUE(lua_iscfunction(L, -1));
    names.push_back(lua_tostring(L, -2));
    lua_pop(L, 1);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"GetStatsAll", "IncStatsVar", "InitStats", "StatNames",
                                             "del_ods_req", "get_ods_metrics", "get_ods_reqs",
                                             "insert_ods_req", "record_ods_metrics",
                                             "remove_ods_timeout_req"}));
  lua_close(L);
}

// Covers three kinds of failure: no index table yet, a name without a number behind it, such as
// nope or the table in text, and a number outside 0 to 23. The name huge maps to 1e300, which must
// be reported as out of range and not wrap into a valid slot.
TEST(Stats, SlotLookupErrorsChangeNothing) {
  Lua lua;
  EXPECT_NE(lua.run("qvam.IncStatsVar('hits')").error.find("(Stats not set)"), std::string::npos);
  const struct {
    const char* code;
    const char* message;
  } cases[] = {
      {"qvam.InitStats('hits')", "bad argument #1 to 'InitStats' (Expected list of stats)"},
      {"qvam.IncStatsVar('nope')", "(Unknown stat)"},
      {"qvam.IncStatsVar('text')", "(Unknown stat)"},
      {"qvam.IncStatsVar(24)", "(Index out of range)"},
      {"qvam.IncStatsVar(-1)", "(Index out of range)"},
      {"qvam.IncStatsVar('big')", "(Index out of range)"},
      {"qvam.IncStatsVar('huge')", "(Index out of range)"},
      {"qvam.IncStatsVar('below')", "(Index out of range)"},
      {"qvam.IncStatsVar(2.5)", "number has no integer representation"},
  };
  ASSERT_EQ(
      lua.run("qvam.InitStats({hits = 2, text = {}, big = 24, huge = 1e300, below = -1})").error,
      "");
  // A snapshot of all slots. The bounds 0 and 23 are given because table.concat would otherwise
  // start at 1 and miss slot 0.
  const std::string before = lua.value("return table.concat(qvam.GetStatsAll(), ',', 0, 23)");
  for (const auto& c : cases) {
    const Result r = lua.run(c.code);
    EXPECT_NE(r.error.find(c.message), std::string::npos) << c.code << ": " << r.error;
  }
  EXPECT_EQ(lua.value("return table.concat(qvam.GetStatsAll(), ',', 0, 23)"), before);
}

// Stored indices are cut toward zero: 2.7 selects slot 2 and -0.5 slot 0. A missing, zero or
// non-numeric amount counts as 1, while NaN adds 0. Other amounts are cut to an int, 2.9 to 2, and
// clamped, so 1e20 adds INT_MAX. The string '4' works as the number 4.
TEST(Stats, AmountsAndSlots) {
  Lua lua;
  ASSERT_EQ(lua.run("qvam.InitStats({hits = 2, frac = 2.7, last = 23, early = -0.5})").error, "");
  const struct {
    const char* call;
    int slot;
    double delta;
  } cases[] = {
      {"'hits'", 2, 1},        {"'hits', 5", 2, 5},
      {"'hits', 0", 2, 1},     {"'hits', -2", 2, -2},
      {"'hits', 2.9", 2, 2},   {"'hits', 'x'", 2, 1},
      {"'frac'", 2, 1},        {"'last', 3", 23, 3},
      {"'early'", 0, 1},       {"3", 3, 1},
      {"'4', 2", 4, 2},        {"23", 23, 1},
      {"5, 1e20", 5, INT_MAX}, {"5, -1e20", 5, INT_MIN},
      {"6, 0/0", 6, 0},
  };
  for (const auto& c : cases) {
    // The slots keep what earlier cases and tests added, so each case checks only the difference
    // it makes.
    const double before = slot(lua, c.slot);
    EXPECT_EQ(lua.run(std::string("qvam.IncStatsVar(") + c.call + ")").error, "") << c.call;
    EXPECT_EQ(slot(lua, c.slot) - before, c.delta) << c.call;
  }
}

// The == compares table identity, so InitStats must keep the caller's table and not a copy; a
// second call replaces it. State two has no table of its own and cannot use the name y, yet it
// sees the 4 that state one added to slot 8.
TEST(Stats, IndexTableIsPerStateAndKeptByReferenceTheSlotsAreShared) {
  Lua one, two;
  EXPECT_EQ(one.value("local t = {x = 7}; qvam.InitStats(t); return qvam.StatNames() == t"),
            "true");
  EXPECT_EQ(one.value("local t = {y = 8}; qvam.InitStats(t); return qvam.StatNames() == t"),
            "true");
  EXPECT_EQ(two.value("return next(qvam.StatNames()) == nil"), "true");
  EXPECT_NE(two.run("qvam.IncStatsVar('y')").error.find("Stats not set"), std::string::npos);

  const double before = slot(two, 8);
  ASSERT_EQ(one.run("qvam.IncStatsVar('y', 4)").error, "");
  EXPECT_EQ(slot(two, 8) - before, 4);
}

TEST(Stats, NativeIncStatVarIgnoresBadIndicesAndLocksRecursively) {
  Lua lua;
  const std::string before = lua.value("return table.concat(qvam.GetStatsAll(), ',', 0, 23)");
  // Where the Lua entry raises an error, the native function does nothing, since its callers may
  // have no Lua state to report to.
  for (int bad : {-1, 24, INT_MIN, INT_MAX}) IncStatVar(bad, 1);
  EXPECT_EQ(lua.value("return table.concat(qvam.GetStatsAll(), ',', 0, 23)"), before);

  const double at9 = slot(lua, 9);
  {
    wxCriticalSectionLocker outer(StatsCS);  // native callers may group increments
    IncStatVar(9, 2);
    IncStatVar(9, -5);
  }
  EXPECT_EQ(slot(lua, 9) - at9, -3);

  // Four threads with 10000 increments each must add exactly 40000; an unlocked read and write
  // would lose some.
  const double at10 = slot(lua, 10);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 10000; ++i) IncStatVar(10, 1);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(slot(lua, 10) - at10, 40000);
}

// Runs the request list on a clock that moves only when a test moves it, so expiry times are
// exact. A test that leaves scanning entries names them in the Lua global scans, because expiry
// does not remove those.
class OdsRequests : public ::testing::Test {
 protected:
  void SetUp() override { QvaCore::SetTimeSource(fake_clock); }
  void TearDown() override {
    // Leave the process-wide list empty for the next test.
    fake_now += 1000000;
    lua.run("for _, id in ipairs(scans or {}) do qvam.del_ods_req(id) end");
    lua.run("qvam.remove_ods_timeout_req()");
    EXPECT_EQ(lua.value("return qvam.get_ods_reqs()"), R"({"curRequestCount":0,"data":{}})");
    QvaCore::SetTimeSource(nullptr);
  }
  // Returns the results joined by commas: "0,0" for a new entry, "248" for a refusal. The id is
  // pasted into a quoted Lua string, so Lua escapes in it take effect and a quote would break the
  // chunk.
  std::string insert(const std::string& id, bool scan) {
    const Result r =
        lua.run("return qvam.insert_ods_req('" + id + "', " + (scan ? "true" : "false") + ")");
    EXPECT_EQ(r.error, "");
    std::string joined;
    for (const auto& v : r.values) joined += (joined.empty() ? "" : ",") + v;
    return joined;
  }
  Lua lua;
};

// The second result is the time elapsed for an entry that already exists, here 3000. The refresh
// sets the expiry to the current time plus 10000, so the list shows t0 + 3000 + 10000 and not t0 +
// 10000.
TEST_F(OdsRequests, RefreshMovesTheExpiry) {
  const int64_t t0 = fake_now;
  EXPECT_EQ(insert("req-1", false), "0,0");
  fake_now += 3000;
  EXPECT_EQ(insert("req-1", false), "0,3000");
  EXPECT_EQ(lua.value("return qvam.get_ods_reqs()"),
            R"({"curRequestCount":1,"data":{"req-1":{"lastCompleteTime":)" +
                std::to_string(t0 + 3000 + 10000) + R"(,"isScaning":0}}})");
  EXPECT_EQ(insert("REQ-1", true), "0,0");  // identifiers are case-sensitive
  lua.run("scans = {'REQ-1'}");
}

TEST_F(OdsRequests, ExpiryRemovesOnlyDueEntriesThatAreNotScanning) {
  const int64_t t0 = fake_now;
  EXPECT_EQ(insert("scan", true), "0,0");
  EXPECT_EQ(insert("due", false), "0,0");
  fake_now += 1;
  EXPECT_EQ(insert("fresh", false), "0,0");
  fake_now += 9999;  // now == expiry of "due", one millisecond before that of "fresh"
  EXPECT_EQ(lua.run("qvam.remove_ods_timeout_req()").error, "");
  const std::string json = lua.value("return qvam.get_ods_reqs()");
  EXPECT_EQ(json_counter(json, "curRequestCount"), 2u) << json;
  EXPECT_EQ(json.find("\"due\""), std::string::npos);

  fake_now += 100000000;
  EXPECT_EQ(lua.run("qvam.remove_ods_timeout_req()").error, "");
  EXPECT_EQ(lua.value("return qvam.get_ods_reqs()"),
            R"({"curRequestCount":1,"data":{"scan":{"lastCompleteTime":)" +
                std::to_string(t0 + 10000) + R"(,"isScaning":1}}})");

  // A refresh without the scan flag makes the entry expirable again.
  EXPECT_EQ(insert("scan", false).substr(0, 2), "0,");
  fake_now += 10000;
  EXPECT_EQ(lua.run("qvam.remove_ods_timeout_req()").error, "");
  EXPECT_EQ(json_counter(lua.value("return qvam.get_ods_reqs()"), "curRequestCount"), 0u);
}

// The limit applies to new identifiers only: with ten entries present id10 is refused, while id3
// can still be refreshed. The refusal code 248 is the one that record_ods_metrics counts under
// tooManyInstnace.
TEST_F(OdsRequests, TheListHoldsTenAndRefusesTheEleventh) {
  TraceCapture traces;
  for (int i = 0; i < 10; ++i) EXPECT_EQ(insert("id" + std::to_string(i), false), "0,0");
  // Drops the messages of the ten inserts, because the next check compares the complete list of
  // messages.
  traces.clear();
  EXPECT_EQ(insert("id10", true), "248");  // the single value 248
  EXPECT_EQ(traces.messages(), (std::vector<std::string>{"insert_ods_req traceID:id10, isScan:1",
                                                         "insert_ods_req too many requests(10)"}));
  fake_now += 5;
  EXPECT_EQ(insert("id3", true), "0,5");
  const std::string json = lua.value("return qvam.get_ods_reqs()");
  EXPECT_EQ(json_counter(json, "curRequestCount"), 10u);
  EXPECT_EQ(json.find("id10"), std::string::npos);
  // The metrics show the current length of the list, not a counter of their own, so both outputs
  // must agree.
  EXPECT_EQ(json_counter(lua.value("return qvam.get_ods_metrics()"), "curRequestCount"), 10u);
  lua.run("scans = {'id3'}");
}

// Deleting gives 0 whether or not the identifier exists, so only the list shows what happened.
// Both entries are scanning, which must not protect them from an explicit delete.
TEST_F(OdsRequests, DeleteRemovesTheEntryAndIgnoresUnknownOnes) {
  TraceCapture traces;
  insert("a", true);
  insert("b", true);
  EXPECT_EQ(lua.value("return qvam.del_ods_req('missing')"), "0");
  EXPECT_EQ(json_counter(lua.value("return qvam.get_ods_reqs()"), "curRequestCount"), 2u);
  EXPECT_EQ(lua.value("return qvam.del_ods_req('a')"), "0");
  const std::string json = lua.value("return qvam.get_ods_reqs()");
  EXPECT_EQ(json_counter(json, "curRequestCount"), 1u);
  EXPECT_NE(json.find("\"b\""), std::string::npos);

  // Searches the records for the one message, as other calls write traces too, and then checks the
  // source details attached to it.
  bool seen = false;
  for (const auto& r : traces.records())
    if (r.message == "del_ods_req traceID:a") {
      seen = true;
      EXPECT_EQ(r.function, "DeleteODSRequest");
      EXPECT_EQ(r.file, "qva/plugins/am/am-plugin");
      EXPECT_EQ(r.component, "AM");
    }
  EXPECT_TRUE(seen);
  lua.run("scans = {'b'}");
}

// Lua leaves a function on an argument error without returning to it, so a lock taken before the
// arguments are checked could stay held.
TEST_F(OdsRequests, ArgumentErrorsLeaveTheListAloneAndNoLockHeld) {
  insert("kept", false);
  for (const char* code : {"qvam.insert_ods_req()", "qvam.insert_ods_req({})", "qvam.del_ods_req()",
                           "qvam.del_ods_req(print)"}) {
    EXPECT_NE(lua.run(code).error.find("bad argument #1"), std::string::npos) << code;
  }
  // Another thread gets the list lock at once: no error left it held.
  std::thread([] {
    // The thread uses its own state, as a Lua state must not be used by two threads at once. The
    // entry kept exists and the clock has not moved, so the second result is 0. A lock left held
    // would block here and join would never return.
    Lua other;
    EXPECT_EQ(other.value("return select(2, qvam.insert_ods_req('kept', false))"), "0");
  }).join();
  EXPECT_EQ(json_counter(lua.value("return qvam.get_ods_reqs()"), "curRequestCount"), 1u);
}

TEST_F(OdsRequests, IdentifiersAreBytesNamesFollowTheLocale) {
  // In the "C" locale bytes above 127 cannot be converted: distinct identifiers stay distinct
  // entries and show with the empty name.
  std::setlocale(LC_ALL, "C");
  EXPECT_EQ(lua.value("return select('#', qvam.insert_ods_req('\\xff1', false))"), "2");
  EXPECT_EQ(insert("\\xff2", false), "0,0");
  EXPECT_EQ(insert("\\xff1", false), "0,0");  // a refresh of the first, not of the second
  std::string json = lua.value("return qvam.get_ods_reqs()");
  EXPECT_EQ(json_counter(json, "curRequestCount"), 2u);
  EXPECT_NE(json.find(R"("data":{"":{)"), std::string::npos) << json;
  EXPECT_EQ(lua.value("return qvam.del_ods_req('\\xff2')"), "0");
  EXPECT_EQ(json_counter(lua.value("return qvam.get_ods_reqs()"), "curRequestCount"), 1u);
  EXPECT_EQ(lua.value("return qvam.del_ods_req('\\xff1')"), "0");

  ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
  insert("caf\xc3\xa9", false);
  json = lua.value("return qvam.get_ods_reqs()");
  EXPECT_NE(json.find("\"caf\xc3\xa9\":"), std::string::npos) << json;
  std::setlocale(LC_ALL, "C");
}

// The arguments are error code, action code, batch count, batch time and file count. The first
// case adds 1, 500 and 20 to the sums, one to tooManyInstnace for 248 and one to delete for action
// 2. Codes without a counter, such as 252 or action 7, are accepted and change no counter, but the
// sums still grow.
TEST(OdsMetrics, RecordAddsToTheSelectedCounters) {
  TraceCapture traces;
  Lua lua;
  const char* names[] = {"sumOfBatchCount",
                         "sumOfBatchTime",
                         "sumOfFileCount",
                         "amFeatureNotEnable",
                         "manualScanConfigNotSet",
                         "noPermission",
                         "tooManyInstnace",
                         "securityPlatformShutdown",
                         "internalError",
                         "unspecified",
                         "pass",
                         "delete",
                         "quarantine"};
  const struct {
    const char* args;
    std::vector<unsigned long long> delta;  // in the order of `names`
  } cases[] = {
      {"248, 2, 1, 500, 20", {1, 500, 20, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}},
      {"252, 7, 0, 0, 0", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"251, 0, 0, 0, 0", {0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0}},
      {"250, 1, 0, 0, 0", {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0}},
      {"249, 3, 0, 0, 0", {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1}},
      {"247, 4, 0, 0, 0", {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0}},
      {"255, -1, 2, 3, 4", {2, 3, 4, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
      {"0, 0, 0, 0, 0", {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}},
      {"253, 9, 0, 0, 0", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"254, 9, 0, 0, 0", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"256, 9, 0, 0, 0", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      // Sums wrap modulo 2^64 and print exactly.
      {"0, 9, -1, 0, 0", {~0ull, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    const std::string before = lua.value("return qvam.get_ods_metrics()");
    EXPECT_EQ(lua.value(std::string("return qvam.record_ods_metrics(") + c.args + ")"), "0");
    const std::string after = lua.value("return qvam.get_ods_metrics()");
    // Checks the whole row, zeros included, so a count that lands in a wrong counter is found as
    // well. The unsigned subtraction wraps like the sums do: adding -1 shows as ~0ull.
    for (size_t i = 0; i < c.delta.size(); ++i)
      EXPECT_EQ(json_counter(after, names[i]) - json_counter(before, names[i]), c.delta[i])
          << c.args << " " << names[i];
  }
  EXPECT_TRUE(traces.contains(
      "RecordODSMetrics errCode=248, actCode=2, batCount=1, batTime=500, fileCount=20"));
  for (const auto& r : traces.records()) EXPECT_EQ(r.function, "RecordODSMetrics");
}

// In the first three calls some arguments are valid, so they show that nothing is added until all
// five have been accepted; 1.5 is refused and not rounded.
TEST(OdsMetrics, BadArgumentsChangeNothing) {
  Lua lua;
  const std::string before = lua.value("return qvam.get_ods_metrics()");
  for (const char* code :
       {"qvam.record_ods_metrics(248, 2, 1, 500)", "qvam.record_ods_metrics(248, 2, 1.5, 500, 20)",
        "qvam.record_ods_metrics('x', 2, 1, 500, 20)", "qvam.record_ods_metrics()"}) {
    EXPECT_NE(lua.run(code).error.find("bad argument #"), std::string::npos) << code;
  }
  EXPECT_EQ(lua.value("return qvam.get_ods_metrics()"), before);
}

// The metrics entries take the metrics mutex and then the list mutex; the list entries take only
// theirs. Many threads at once must neither deadlock nor lose a count.
TEST(OdsMetrics, ConcurrentUseLosesNothing) {
  Lua probe;
  const std::string before = probe.value("return qvam.get_ods_metrics()");
  // Each call checks its own results; the first failure of each thread is kept for the report.
  std::vector<std::string> errors(6);
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([t, &errors] {
      Lua lua;
      const std::string id = "thread" + std::to_string(t);
      const std::string calls[] = {
          t % 2 ? "assert(qvam.record_ods_metrics(249, 1, 1, 2, 3) == 0)"
                : "local r, d = qvam.insert_ods_req('" + id +
                      "', true); assert(r == 0 and d == 0, tostring(r) .. ',' .. tostring(d))",
          R"(local m = qvam.get_ods_metrics()
             assert(m:find('^{"curRequestCount":%d+,"sumOfBatchCount":%d+,') and m:sub(-2) == '}}', m)
             local q = qvam.get_ods_reqs()
             assert(q:find('^{"curRequestCount":%d+,"data":{') and q:sub(-2) == '}}', q))",
          t % 2 ? "" : "assert(qvam.del_ods_req('" + id + "') == 0)",
      };
      for (int i = 0; i < 500 && errors[t].empty(); ++i)
        for (const std::string& call : calls) {
          const Result r = lua.run(call);
          if (!r.error.empty()) {
            errors[t] = call + ": " + r.error;
            break;
          }
        }
    });
  for (auto& t : threads) t.join();
  for (int t = 0; t < 6; ++t) EXPECT_EQ(errors[t], "") << "thread " << t;
  const std::string after = probe.value("return qvam.get_ods_metrics()");
  EXPECT_EQ(json_counter(after, "noPermission") - json_counter(before, "noPermission"), 1500u);
  EXPECT_EQ(json_counter(after, "sumOfFileCount") - json_counter(before, "sumOfFileCount"), 4500u);
  EXPECT_EQ(json_counter(after, "curRequestCount"), 0u);
}

}  // namespace
