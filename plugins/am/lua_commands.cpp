// Lua entries for commands that need more than the automatic conversion of a bound entry: reply
// texts, re-encoded texts, out-parameters and traces of their own.

#include <cstdint>
#include <string>

#include "lua_entries.h"
#include "lua_support.h"
#include "qvam/amInterface.h"

namespace qvsp::lua {

namespace {

// luaL_checkinteger narrowed to the unsigned 32-bit parameter of a command.
unsigned int check_u32(lua_State* L, int arg) {
  return static_cast<unsigned int>(luaL_checkinteger(L, arg));
}

}  // namespace

int update_feature(lua_State* L) {
  const char* first = luaL_checkstring(L, 1);
  const char* second = luaL_checkstring(L, 2);
  bool flag = false;
  const int result = qvam_update_feature(first, second, flag);
  lua_pushinteger(L, result);
  lua_pushboolean(L, flag);
  return 2;
}

int interested_mqtt_topic(lua_State* L) {
  const char* topic = luaL_checkstring(L, 1);
  lua_pushboolean(L, qvam_interested_mqtt_topic(topic) != 0);
  return 1;
}

int process_scan_flow(lua_State* L) {
  const int first = static_cast<int>(luaL_checkinteger(L, 1));
  const unsigned long second = static_cast<unsigned long>(luaL_checkinteger(L, 2));
  const unsigned int third = check_u32(L, 3);
  const char* fourth = luaL_checkstring(L, 4);
  const unsigned int fifth = check_u32(L, 5);
  const char* sixth = luaL_checkstring(L, 6);
  const unsigned int seventh = check_u32(L, 7);
  qvam_hbx_process_scan_flow(first, second, third, fourth, fifth, sixth, seventh);
  return 0;
}

int get_process_chain(lua_State* L) {
  const unsigned int value = check_u32(L, 1);
  return run(L, [&](lua_State* S) {
    std::wstring chain;
    qvam_hbx_get_process_chain(value, chain);
    return push_utf8(S, chain) ? 1 : -1;
  });
}

}  // namespace qvsp::lua
