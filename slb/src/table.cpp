#include "SLB3/table.h"

#include <cstring>

namespace SLB3 {

namespace {

// Pushes table[name] (raw) of the table in slot `parent`; anything there that is not a table is
// replaced by a new, empty one.
void push_child_table(lua_State* L, int parent, const char* name, size_t length) {
  lua_pushlstring(L, name, length);
  if (lua_rawget(L, parent) == LUA_TTABLE) return;
  lua_pop(L, 1);
  lua_newtable(L);
  lua_pushlstring(L, name, length);
  lua_pushvalue(L, -2);
  lua_rawset(L, parent);
}

// Pushes the last table of the dotted `path`, creating the missing ones; returns its slot.
int push_path(lua_State* L, const char* path) {
  lua_pushglobaltable(L);
  const char* segment = path;
  for (;;) {
    const char* dot = std::strchr(segment, '.');
    const size_t length = dot ? static_cast<size_t>(dot - segment) : std::strlen(segment);
    push_child_table(L, lua_gettop(L), segment, length);
    lua_remove(L, -2);  // the parent
    if (dot == nullptr) return lua_gettop(L);
    segment = dot + 1;
  }
}

}  // namespace

Table::Table(lua_State* L, int index) : L_(L), index_(lua_absindex(L, index)) {}

void Table::rawSet(const char* name) {
  lua_pushstring(L_, name);
  lua_insert(L_, -2);
  lua_rawset(L_, index_);
}

void Table::rawSet(const char* name, lua_CFunction function) {
  lua_pushcfunction(L_, function);
  rawSet(name);
}

void Table::rawSetInteger(const char* name, lua_Integer value) {
  lua_pushinteger(L_, value);
  rawSet(name);
}

Table Table::subtable(const char* name) {
  push_child_table(L_, index_, name, std::strlen(name));
  return Table(L_, -1);
}

void Table::close() { lua_remove(L_, index_); }

Namespace::Namespace(lua_State* L, const char* path) : Table(L, push_path(L, path)) {}

void Namespace::release() { lua_remove(L_, index_); }

}  // namespace SLB3
