// The binding library's namespaces and tables, and host objects as typed userdata.

#include <gtest/gtest.h>

#include <string>

#include "SLB3/dom.h"
#include "SLB3/slb.h"

namespace {

// Gives each test a new Lua state with an empty stack, which the checks of lua_gettop rely on.
// Tests build tables and objects through the C++ interface and read them back from the script side
// with eval().
class Slb : public ::testing::Test {
 protected:
  void SetUp() override {
    L = luaL_newstate();
    luaL_openlibs(L);
  }
  void TearDown() override { lua_close(L); }
  // Expects an expression with exactly one value. luaL_tolstring honours __tostring and pushes the
  // text above the value, hence the two pops. An error comes back as text, so a failed comparison
  // shows its message.
  std::string eval(const std::string& expression) {
    if (luaL_dostring(L, ("return " + expression).c_str()) != LUA_OK) {
      std::string error = lua_tostring(L, -1);
      lua_pop(L, 1);
      return "error: " + error;
    }
    std::string out = luaL_tolstring(L, -1, nullptr);
    lua_pop(L, 2);
    return out;
  }
  lua_State* L = nullptr;
};

// A plain lua_CFunction, registered as it is and not through bind; the tests recognise it by its
// 42.
int answer(lua_State* L) {
  lua_pushinteger(L, 42);
  return 1;
}

// The namespace keeps its table on the stack until release(). rawSet with only a name takes the
// value from the top of the stack, so the depth is 1 again after the pushed text. In the last
// expression + binds tighter than .., giving 42 + 1 = 43 and then "43text".
TEST_F(Slb, NamespaceCreatesTheDottedPathFromTheGlobals) {
  SLB3::Namespace ns(L, "SLB.qvam");
  EXPECT_EQ(lua_gettop(L), 1);
  ns.rawSet("answer", answer);
  ns.rawSetInteger("ONE", 1);
  lua_pushliteral(L, "text");
  ns.rawSet("text");
  EXPECT_EQ(lua_gettop(L), 1);
  EXPECT_TRUE(lua_rawequal(L, -1, ns.index()));
  ns.release();
  EXPECT_EQ(lua_gettop(L), 0);
  EXPECT_EQ(eval("SLB.qvam.answer() + SLB.qvam.ONE .. SLB.qvam.text"), "43text");
  EXPECT_EQ(eval("math.type(SLB.qvam.ONE)"), "integer");
}

// eval() takes an expression, so statements are wrapped in a function that is called at once. The
// first pass must keep old values: 1 + 2 + 3 = 6. The second replaces the string at qvam by a
// table and leaves its neighbour keep alone.
TEST_F(Slb, NamespaceReusesTablesAndReplacesWhatIsNoTable) {
  ASSERT_EQ(eval("(function() SLB = {keep = 1, qvam = {old = 2}} return 1 end)()"), "1");
  {
    SLB3::Namespace ns(L, "SLB.qvam");
    ns.rawSetInteger("new", 3);
    ns.release();
  }
  EXPECT_EQ(eval("SLB.keep + SLB.qvam.old + SLB.qvam.new"), "6");
  ASSERT_EQ(eval("(function() SLB.qvam = 'not a table' return 1 end)()"), "1");
  {
    SLB3::Namespace ns(L, "SLB.qvam");
    ns.release();
  }
  EXPECT_EQ(eval("type(SLB.qvam) .. SLB.keep"), "table1");
}

// The key x is new in A, so an ordinary assignment would call __newindex and raise the error.
TEST_F(Slb, RawSetIgnoresMetamethods) {
  ASSERT_EQ(eval("(function() A = setmetatable({}, {__newindex = function() error('no') end})"
                 " return 1 end)()"),
            "1");
  SLB3::Namespace ns(L, "A");
  ns.rawSetInteger("x", 7);
  ns.release();
  EXPECT_EQ(eval("rawget(A, 'x')"), "7");
}

// An open subtable takes one stack slot above its namespace, so it is closed before the namespace
// is released. The sum 42 + 1 = 43 shows that the second subtable call found the table of the
// first and did not replace it.
TEST_F(Slb, SubtableIsCreatedOnceAndClosedOffTheStack) {
  SLB3::Namespace ns(L, "N");
  SLB3::Table sub = ns.subtable("sap");
  EXPECT_EQ(lua_gettop(L), 2);
  sub.rawSet("status", answer);
  sub.close();
  EXPECT_EQ(lua_gettop(L), 1);
  SLB3::Table again = ns.subtable("sap");
  again.rawSetInteger("more", 1);
  again.close();
  ns.release();
  EXPECT_EQ(lua_gettop(L), 0);
  EXPECT_EQ(eval("N.sap.status() + N.sap.more"), "43");
}

// ---- Typed userdata ----

struct Base {
  int id = 1;
};
// The padding moves base away from the start of the object, so a converted pointer differs from
// the original one and a conversion that was skipped would show.
struct Holder {
  int padding = 0;
  Base base;
};
void* holder_to_base(void* object) { return &static_cast<Holder*>(object)->base; }

// The numbered values sit at fixed stack indices, and the checks refer to them by number, so a new
// value belongs at the end. The Base address is only compared, never used as a CDom.
TEST_F(Slb, GetOrConvertPtrTakesTheTypeOrADeclaredConversionAndNothingElse) {
  QvaCore::CDom* dom = QvaCore::CDom::CreateAgent();
  Holder holder;
  SLB3::DeclareClass(L, "SLB.Dom");
  SLB3::DeclareConversion(L, "Test.Holder", "SLB.Dom", holder_to_base);
  SLB3::Push(L, dom);                           // 1
  SLB3::PushObject(L, "Test.Holder", &holder);  // 2: converts
  SLB3::PushObject(L, "Test.Other", &holder);   // 3: another type
  lua_pushlightuserdata(L, dom);                // 4
  lua_pushstring(L, "SLB.Dom");                 // 5
  lua_pushnil(L);                               // 6
  lua_newuserdata(L, sizeof(void*));            // 7: same size, but no type
  // 8: a metatable that carries the name but was not made by DeclareClass
  *static_cast<void**>(lua_newuserdata(L, sizeof(void*))) = dom;
  lua_newtable(L);
  lua_pushstring(L, "SLB.Dom");
  lua_setfield(L, -2, "__name");
  lua_setmetatable(L, -2);
  luaL_dostring(L, "return io.stdout");  // 9: a userdata of the standard library
  const int top = lua_gettop(L);
  ASSERT_EQ(top, 9);

  using SLB3::internal::GetOrConvertPtr;
  EXPECT_EQ(GetOrConvertPtr<QvaCore::CDom>(L, 1), dom);
  // With nine values on the stack, -9 is index 1.
  EXPECT_EQ(GetOrConvertPtr<QvaCore::CDom>(L, -9), dom);  // relative index
  EXPECT_EQ(GetOrConvertPtr<QvaCore::CDom>(L, 2), static_cast<void*>(&holder.base));
  // A light userdata with the right pointer, the bare type name and a metatable with a matching
  // __name are all refused: neither the address nor the name is enough to pass as the type.
  for (int index = 3; index <= top; ++index) {
    EXPECT_EQ(GetOrConvertPtr<QvaCore::CDom>(L, index), nullptr) << "value " << index;
  }
  EXPECT_EQ(GetOrConvertPtr<QvaCore::CDom>(L, top + 1), nullptr);  // missing argument
  // The lookups work on the caller's stack and must leave its depth as it was, whether they
  // succeed or not.
  EXPECT_EQ(lua_gettop(L), top);
  QvaCore::CDom::DestroyAgent();
}

// Within a script getmetatable returns the type name and not the metatable itself, so the
// concatenation works. A null object becomes nil, which a script can test, and not a userdata
// around a null pointer.
TEST_F(Slb, ObjectsShowTheirTypeNameAndANullObjectIsNil) {
  SLB3::Push(L, QvaCore::CDom::CreateAgent());
  lua_setglobal(L, "dom");
  SLB3::Push<QvaCore::CDom>(L, nullptr);
  EXPECT_TRUE(lua_isnil(L, -1));
  lua_pop(L, 1);
  EXPECT_EQ(eval("getmetatable(dom) .. ' ' .. type(dom)"), "SLB.Dom userdata");
  EXPECT_EQ(eval("tostring(dom):match('^SLB.Dom: ') ~= nil"), "true");
  QvaCore::CDom::DestroyAgent();
}

}  // namespace
