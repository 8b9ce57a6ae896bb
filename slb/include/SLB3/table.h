#pragma once

// Tables and namespaces of a Lua state.
//
// A Table names a table that sits in a slot of the Lua stack; it owns nothing and has no
// destructor, so a Lua error during registration (a memory error, say) leaves nothing behind.
// Namespace and subtable() push their table, release() and close() take it off again.

#include "SLB3/export.h"
#include "SLB3/lua.h"

namespace SLB3 {

class Table {
 public:
  // The table in slot `index` of the stack of `L`.
  SLB3_EXPORT Table(lua_State* L, int index);

  lua_State* state() const { return L_; }
  int index() const { return index_; }

  // Stores the value on the top of the stack under `name` by raw assignment and pops it.
  SLB3_EXPORT void rawSet(const char* name);
  // Stores `function` as a closure without upvalues.
  SLB3_EXPORT void rawSet(const char* name, lua_CFunction function);
  // Stores `value` as a Lua integer.
  SLB3_EXPORT void rawSetInteger(const char* name, lua_Integer value);
  // Stores `function` as a bound function (defined in function.h).
  template <class R, class... A>
  void bind(const char* name, R (*function)(A...));

  // Pushes the table stored under `name`, creating it when there is none, and returns it;
  // close() takes it off the stack again.
  SLB3_EXPORT Table subtable(const char* name);
  // Takes this table off the stack; it must be on the top.
  SLB3_EXPORT void close();

 protected:
  lua_State* L_;
  int index_;
};

// A namespace: a dotted path of tables starting at the globals ("SLB.qvam" is the table `qvam`
// in the global table `SLB`). The constructor finds or creates every table of the path and pushes
// the last one; release() takes it off the stack.
class Namespace : public Table {
 public:
  SLB3_EXPORT Namespace(lua_State* L, const char* path);
  SLB3_EXPORT void release();
};

}  // namespace SLB3
