// Call overhead of a bound entry: get_scanmode as the binding library binds it, beside a plain
// lua_CFunction that calls the same function, both called from the same Lua loop.

#include <benchmark/benchmark.h>

#include <string>

#include "SLB3/lua.h"
#include "amInterface.h"
#include "ratio.h"

extern "C" int luaopen_qvsp(lua_State* L);

namespace {

constexpr int kCallsPerIteration = 1000;

int plain_get_scanmode(lua_State* L) {
  lua_pushinteger(L, qvam_get_scanmode());
  return 1;
}

// A state with the module as `qvam` and the plain function as `plain`, and the loop compiled
// once: loop(f) calls f kCallsPerIteration times.
struct Bench {
  Bench() {
    L = luaL_newstate();
    luaL_openlibs(L);
    luaL_requiref(L, "qvsp", luaopen_qvsp, 0);
    lua_setglobal(L, "qvam");
    lua_pushcfunction(L, plain_get_scanmode);
    lua_setglobal(L, "plain");
    if (luaL_dostring(L, "bound = qvam.get_scanmode") != LUA_OK ||
        luaL_dostring(L, "return function(f) for i = 1, 1000 do f() end end") != LUA_OK)
      bench_ratio::setup_failed("%s", lua_tostring(L, -1));
    if (!lua_isfunction(L, -1)) bench_ratio::setup_failed("the loop is not a function");
    loop = luaL_ref(L, LUA_REGISTRYINDEX);  // kCallsPerIteration calls
    lua_getglobal(L, "bound");
    if (!lua_iscfunction(L, -1)) bench_ratio::setup_failed("qvam.get_scanmode is not bound");
    lua_pop(L, 1);
  }
  ~Bench() { lua_close(L); }
  // The loop over `global`; false with the error in `error` when a call raised one.
  bool run(const char* global, std::string* error) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, loop);
    lua_getglobal(L, global);
    if (lua_pcall(L, 1, 0, 0) == LUA_OK) return true;
    *error = lua_tostring(L, -1) ? lua_tostring(L, -1) : "error without a message";
    lua_pop(L, 1);
    return false;
  }
  lua_State* L;
  int loop;
};

Bench& bench() {
  static Bench b;
  return b;
}

// A call that raises an error stops the benchmark with it.
void run_loop(benchmark::State& state, const char* global) {
  bench_ratio::Faults faults(state);
  std::string error;
  for (auto _ : state) {
    if (!bench().run(global, &error)) {
      state.SkipWithError(error.c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kCallsPerIteration);
}

void BM_plain_cfunction(benchmark::State& state) { run_loop(state, "plain"); }
void BM_bound_entry(benchmark::State& state) { run_loop(state, "bound"); }

BENCHMARK(BM_plain_cfunction)->Repetitions(7)->ReportAggregatesOnly(true)->MinTime(0.2);
BENCHMARK(BM_bound_entry)->Repetitions(7)->ReportAggregatesOnly(true)->MinTime(0.2);

}  // namespace

QVSP_BENCH_MAIN({{"BM_bound_entry", "BM_plain_cfunction", 1.30, true}})
