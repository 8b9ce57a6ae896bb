#include "SLB3/object.h"

namespace SLB3 {

namespace {

// Field of a type's metatable: a table from target type names to conversions (light userdata).
constexpr char kConversions[] = "__slb_conversions";

struct Block {
  void* object;
};

// Pushes the metatable of type `name`, creating it when it is new.
void push_class(lua_State* L, const char* name) {
  if (luaL_newmetatable(L, name)) {  // sets __name
    lua_pushstring(L, name);
    lua_setfield(L, -2, "__metatable");  // scripts see the name, not the table
  }
}

}  // namespace

void DeclareClass(lua_State* L, const char* name) {
  push_class(L, name);
  lua_pop(L, 1);
}

void DeclareConversion(lua_State* L, const char* from, const char* to, Conversion convert) {
  DeclareClass(L, to);
  push_class(L, from);
  if (lua_getfield(L, -1, kConversions) != LUA_TTABLE) {
    lua_pop(L, 1);
    lua_newtable(L);
    lua_pushvalue(L, -1);
    lua_setfield(L, -3, kConversions);
  }
  lua_pushlightuserdata(L, reinterpret_cast<void*>(convert));
  lua_setfield(L, -2, to);
  lua_pop(L, 2);
}

void PushObject(lua_State* L, const char* name, void* object) {
  if (object == nullptr) {
    lua_pushnil(L);
    return;
  }
  static_cast<Block*>(lua_newuserdata(L, sizeof(Block)))->object = object;
  push_class(L, name);
  lua_setmetatable(L, -2);
}

namespace internal {

void* GetOrConvert(lua_State* L, int index, const char* name) {
  if (lua_type(L, index) != LUA_TUSERDATA || lua_rawlen(L, index) != sizeof(Block)) return nullptr;
  index = lua_absindex(L, index);
  const int top = lua_gettop(L);
  if (!lua_getmetatable(L, index)) return nullptr;
  void* object = static_cast<Block*>(lua_touserdata(L, index))->object;
  // Only a metatable registered by DeclareClass makes a value of a type: compare the tables,
  // not the names they carry.
  luaL_getmetatable(L, name);
  if (lua_rawequal(L, -1, -2)) {
    lua_settop(L, top);
    return object;
  }
  lua_pop(L, 1);
  void* result = nullptr;
  if (lua_getfield(L, -1, "__name") == LUA_TSTRING) {
    luaL_getmetatable(L, lua_tostring(L, -1));
    const bool declared = lua_rawequal(L, -1, -3);
    lua_pop(L, 1);
    if (declared && lua_getfield(L, -2, kConversions) == LUA_TTABLE &&
        lua_getfield(L, -1, name) == LUA_TLIGHTUSERDATA) {
      result = reinterpret_cast<Conversion>(lua_touserdata(L, -1))(object);
    }
  }
  lua_settop(L, top);
  return result;
}

}  // namespace internal
}  // namespace SLB3
