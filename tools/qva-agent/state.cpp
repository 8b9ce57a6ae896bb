// Preparing the host's Lua states and running scripts in them.

#include <string>

#include "SLB3/dom.h"
#include "host.h"

namespace agent {

namespace {

// Read without a lock by prepare, also on spawned threads, so it must not change once states are
// being made.
Host the_host;

// Message handler of run_script; it runs before the stack unwinds, so the failing calls are still
// there to list.
int traceback(lua_State* L) {
  const char* message = lua_tostring(L, 1);
  if (message == nullptr) {
    if (luaL_callmeta(L, 1, "__tostring") && lua_type(L, -1) == LUA_TSTRING) return 1;
    message = lua_pushfstring(L, "(error object is a %s value)", luaL_typename(L, 1));
  }
  luaL_traceback(L, L, message, 1);
  return 1;
}

// Called through lua_pcall by new_state, so a Lua error in any step here ends in a null state
// instead of a panic.
int prepare(lua_State* L) {
  luaL_openlibs(L);
  lua_getglobal(L, "package");
  lua_pushstring(L, the_host.module_dir.c_str());
  lua_pushliteral(L, "/?.so;");
  lua_getfield(L, -3, "cpath");
  // Joins three strings: for the directory "/opt/a" the path starts with "/opt/a/?.so;" and the
  // old value follows.
  lua_concat(L, 3);
  lua_setfield(L, -2, "cpath");
  lua_pop(L, 1);

  SLB3::DeclareClass(L, SLB3::ClassName<QvaCore::CDom>::value);
  SLB3::Push(L, the_host.with_dom ? QvaCore::CDom::This() : nullptr);
  lua_setglobal(L, "dom");

  open_agent_api(L);
  return 0;
}

}  // namespace

void set_host(const Host& host) { the_host = host; }

lua_State* new_state() {
  lua_State* L = luaL_newstate();
  if (L == nullptr) return nullptr;
  lua_pushcfunction(L, prepare);
  if (lua_pcall(L, 0, 0, 0) != LUA_OK) {
    lua_close(L);
    return nullptr;
  }
  return L;
}

bool run_script(lua_State* L, const char* path, int nargs, std::string& error) {
  // The stack height below the arguments. With 5 values and nargs 2, base is 3; the handler goes
  // to 4, the chunk to 5 and the arguments move to 6 and 7.
  const int base = lua_gettop(L) - nargs;
  lua_pushcfunction(L, traceback);
  lua_insert(L, base + 1);
  int status = luaL_loadfile(L, path);
  if (status == LUA_OK) {
    lua_insert(L, base + 2);
    status = lua_pcall(L, nargs, 0, base + 1);
  }
  if (status != LUA_OK) {
    const char* message = lua_tostring(L, -1);
    error = message ? message : "(error object is not a string)";
  }
  // Drops the handler and any error value, so the message has to be copied out before this.
  lua_settop(L, base);
  return status == LUA_OK;
}

}  // namespace agent
