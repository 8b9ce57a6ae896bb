// The binding library's bound functions: argument and result conversions by type, the closure
// layout with its shared signature descriptors, and calls that fail inside.

#include <gtest/gtest.h>
#include <malloc.h>

#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>

#include "SLB3/slb.h"

namespace {

// What the bound test functions last received.
struct Seen {
  std::optional<std::string> text;  // const char*: nullopt for a null pointer
  // The test compares this with its length, so NUL bytes inside the value count.
  std::string bytes;
  wxString wide;
  bool flag = false;
  int integer = 0;
} seen;

// Copies the characters during the call, because a pointer into a Lua string is only good while
// Lua still holds that string. The optional keeps a null pointer apart from an empty string, which
// a plain std::string could not show.
int take_text(const char* s) {
  seen.text = s ? std::optional<std::string>(s) : std::nullopt;
  return 1;
}
int take_bool(bool b) {
  seen.flag = b;
  return 2;
}
// The unused first parameter puts the string at the second Lua argument, so the test also shows
// that each parameter reads its own position.
int take_bytes(const char*, const std::string& s) {
  seen.bytes = s;
  return 3;
}
// The recorded string sits between two other parameters and arrives by const reference, which
// needs a converted wxString that lives until the call returns. take_wide_value covers the
// by-value form of the same conversion.
int take_wide_ref(const char*, const wxString& w, const wxString&) {
  seen.wide = w;
  return 4;
}
bool take_wide_value(wxString w) {
  seen.wide = w;
  return true;
}
int take_int(int i) {
  seen.integer = i;
  return i;
}
// A second function with the signature of take_text. The closure test needs two different
// functions of one signature to show that they share a descriptor.
int take_text_too(const char* s) { return take_text(s); }
void nothing() {}
// The explicit length 3 keeps the NUL and the b; built from the literal alone, the string would
// end after the a.
std::string give_bytes() { return std::string("a\0b", 3); }
std::string give_empty() { return std::string(); }
bool give_false() { return false; }
int give_minus_one() { return -1; }
int throw_runtime() { throw std::runtime_error("inside the bound function"); }

// Each test gets a new Lua state in which the global table f holds the bound functions. A test
// runs a chunk through run() and then looks at seen or, for results, at Lua globals through
// global_string().
class Bound : public ::testing::Test {
 protected:
  void SetUp() override {
    L = luaL_newstate();
    luaL_openlibs(L);
    lua_newtable(L);
    SLB3::Table t(L, -1);
    t.bind("take_text", &take_text);
    t.bind("take_text_too", &take_text_too);
    t.bind("take_bool", &take_bool);
    t.bind("take_bytes", &take_bytes);
    t.bind("take_wide_ref", &take_wide_ref);
    t.bind("take_wide_value", &take_wide_value);
    t.bind("take_int", &take_int);
    t.bind("nothing", &nothing);
    t.bind("give_bytes", &give_bytes);
    t.bind("give_empty", &give_empty);
    t.bind("give_false", &give_false);
    t.bind("give_minus_one", &give_minus_one);
    t.bind("throw_runtime", &throw_runtime);
    // Pops the table that t refers to by stack index, so this has to come after the last bind.
    lua_setglobal(L, "f");
    // The record is shared by the whole process, so it is reset here to keep one test's values out
    // of the next.
    seen = Seen();
  }
  void TearDown() override { lua_close(L); }

  // Runs a chunk and returns its error message, empty when it succeeded.
  std::string run(const std::string& chunk) {
    if (luaL_dostring(L, chunk.c_str()) == LUA_OK) return std::string();
    // lua_tostring gives null for an error value that is neither a string nor a number; the
    // question mark stands in, so such an error still differs from the empty string that means
    // success.
    std::string message = lua_tostring(L, -1) ? lua_tostring(L, -1) : "?";
    lua_pop(L, 1);
    return message;
  }
  // Reads a global as bytes with their length, so embedded NULs survive. lua_tolstring turns a
  // number into text, but only in the copy on the stack; the global keeps its type. A boolean or
  // nil gives the marker text instead.
  std::string global_string(const char* name) {
    lua_getglobal(L, name);
    size_t n = 0;
    const char* s = lua_tolstring(L, -1, &n);
    std::string out = s ? std::string(s, n) : std::string("<not a string>");
    lua_pop(L, 1);
    return out;
  }
  lua_State* L = nullptr;
};

// One call and what take_text must then have seen; nullopt stands for a null pointer.
struct TextCase {
  const char* call;
  std::optional<std::string> expected;
};

// Numbers arrive as Lua's own text for them, so 2.5 becomes "2.5". A missing argument and nil
// behave like a value of the wrong type: all give a null pointer and no error.
TEST_F(Bound, ConstCharPointerIsTheStringOrANumbersTextElseNull) {
  const TextCase cases[] = {
      {"f.take_text('abc')", "abc"},     {"f.take_text(5)", "5"},
      {"f.take_text(2.5)", "2.5"},       {"f.take_text(nil)", std::nullopt},
      {"f.take_text()", std::nullopt},   {"f.take_text(true)", std::nullopt},
      {"f.take_text({})", std::nullopt}, {"f.take_text(print)", std::nullopt},
  };
  for (const TextCase& c : cases) {
    // Seeded with a text that no case expects, so a call that never reached take_text cannot pass
    // on the value left by the previous case.
    seen.text = "untouched";
    ASSERT_EQ(run(c.call), "") << c.call;
    EXPECT_EQ(seen.text, c.expected) << c.call;
  }
}

TEST_F(Bound, BoolIsLuaTruthSoZeroAndEmptyStringAreTrue) {
  const std::pair<const char*, bool> cases[] = {
      {"f.take_bool()", false},  {"f.take_bool(nil)", false}, {"f.take_bool(false)", false},
      {"f.take_bool(0)", true},  {"f.take_bool('')", true},   {"f.take_bool(true)", true},
      {"f.take_bool({})", true},
  };
  for (const auto& [call, expected] : cases) {
    // Starts from the opposite of the expected flag, so the check passes only if the bound
    // function really stored it.
    seen.flag = !expected;
    ASSERT_EQ(run(call), "") << call;
    EXPECT_EQ(seen.flag, expected) << call;
  }
}

// The doubled backslashes leave the escapes to the Lua parser. The chunk itself therefore holds no
// NUL byte, which matters because run() hands it over as a C string.
TEST_F(Bound, StdStringKeepsEveryByteAndIsEmptyForOtherValues) {
  const std::pair<const char*, std::string> cases[] = {
      {"f.take_bytes('id', 'a\\0b')", std::string("a\0b", 3)},
      {"f.take_bytes('id', '\\255\\0')", std::string("\xff\0", 2)},
      {"f.take_bytes('id', 12)", "12"},
      {"f.take_bytes('id')", ""},
      {"f.take_bytes('id', false)", ""},
      {"f.take_bytes('id', {})", ""},
  };
  for (const auto& [call, expected] : cases) {
    seen.bytes = "untouched";
    ASSERT_EQ(run(call), "") << call;
    EXPECT_EQ(seen.bytes, expected) << call;
  }
}

// The escapes are decimal bytes: 195 169 is C3 A9, the UTF-8 form of U+00E9. One malformed
// sequence empties the whole result, so 'caf\233' gives no "caf". Unlike the const char* and
// std::string conversions, this one does not accept the number 12.
TEST_F(Bound, WxStringIsStrictUtf8AndEmptyForNonStrings) {
  const std::pair<const char*, wxString> cases[] = {
      {"'h\\195\\169'", wxString(L"h\u00e9")},
      {"'\\226\\130\\172 x'", wxString(L"\u20ac x")},
      {"'a\\0b'", wxString(L"a\0b", 3)},
      {"'caf\\233'", wxString()},              // Latin-1, not UTF-8
      {"'\\192\\128'", wxString()},            // overlong encoding of NUL
      {"'\\224\\128\\175'", wxString()},       // three-byte overlong "/"
      {"'\\240\\128\\128\\175'", wxString()},  // four-byte overlong "/"
      {"'\\237\\160\\128'", wxString()},       // a surrogate, U+D800
      {"'\\244\\144\\128\\128'", wxString()},  // U+110000
      {"12", wxString()},
      {"nil", wxString()},
      {"{}", wxString()},
  };
  for (const auto& [arg, expected] : cases) {
    // Sends each value through both parameter forms, by const reference as the middle argument and
    // by value as the only one, since both must convert alike.
    for (const std::string& call : {std::string("f.take_wide_ref('id', ") + arg + ", 'x')",
                                    std::string("f.take_wide_value(") + arg + ")"}) {
      seen.wide = "untouched";
      ASSERT_EQ(run(call), "") << call;
      EXPECT_TRUE(seen.wide == expected) << call << " gave " << seen.wide.utf8_str().data();
    }
  }
  // A missing argument has no literal to put in the table above, so it is checked apart; it must
  // give an empty string, as nil does.
  seen.wide = "untouched";
  ASSERT_EQ(run("f.take_wide_value()"), "");
  EXPECT_TRUE(seen.wide.empty());
}

// Fractions are cut toward zero, so 7.9 gives 7 and -7.9 gives -7. Numeric strings may have
// surrounding blanks and a hexadecimal form: ' 0x10 ' gives 16. Whatever has no numeric value, NaN
// included, gives 0 without an error.
TEST_F(Bound, IntUsesTheIntegerConversion) {
  const std::pair<const char*, int> cases[] = {
      {"f.take_int(7)", 7},     {"f.take_int(-7)", -7},   {"f.take_int(7.9)", 7},
      {"f.take_int(-7.9)", -7}, {"f.take_int('12')", 12}, {"f.take_int(' 0x10 ')", 16},
      {"f.take_int('x')", 0},   {"f.take_int(nil)", 0},   {"f.take_int()", 0},
      {"f.take_int(true)", 0},  {"f.take_int(0/0)", 0},
  };
  for (const auto& [call, expected] : cases) {
    // No case expects 12345, so a call that stored nothing is noticed even where the expected
    // value is 0.
    seen.integer = 12345;
    ASSERT_EQ(run(call), "") << call;
    EXPECT_EQ(seen.integer, expected) << call;
  }
}

// Casting a double outside the target range is undefined in C++, so the limits matter.
// 9223372036854775808.0 is 2^63, one more than LUA_MAXINTEGER, and must saturate. The next double
// below it, 2^63 - 1024, must come through exactly, and -2^63 is LUA_MININTEGER itself.
TEST(GetInteger, SaturatesFloatsOutsideTheIntegerRange) {
  lua_State* L = luaL_newstate();
  const std::pair<lua_Number, lua_Integer> cases[] = {
      {1e300, LUA_MAXINTEGER},
      {-1e300, LUA_MININTEGER},
      {HUGE_VAL, LUA_MAXINTEGER},
      {9223372036854775808.0, LUA_MAXINTEGER},
      {-9223372036854775808.0, LUA_MININTEGER},
      {9223372036854774784.0, 9223372036854774784LL},  // the largest double below 2^63
      {-0.5, 0},
  };
  for (const auto& [number, expected] : cases) {
    lua_pushnumber(L, number);
    // Calls the conversion directly on a stack value, because a bound int parameter is too narrow
    // to show the 64-bit limits.
    EXPECT_EQ(SLB3::internal::GetInteger(L, -1), expected) << number;
    lua_pop(L, 1);
  }
  lua_close(L);
}

// select('#', ...) counts the values a call returns, which tells a void function with no result
// from one that returns nil. math.type tells an integer from a float, and type shows that false
// arrives as a boolean.
TEST_F(Bound, ResultsConvertByTypeAndVoidGivesNothing) {
  ASSERT_EQ(run("n1, r1 = select('#', f.give_bytes()), f.give_bytes()\n"
                "n2, r2 = select('#', f.give_empty()), f.give_empty()\n"
                "n3 = select('#', f.nothing())\n"
                "r4, r5 = f.give_false(), f.give_minus_one()\n"
                "t4, t5 = math.type(r5), type(r4)"),
            "");
  EXPECT_EQ(global_string("r1"), std::string("a\0b", 3));
  EXPECT_EQ(global_string("r2"), "");  // an empty string, not nil
  EXPECT_EQ(global_string("n1"), "1");
  EXPECT_EQ(global_string("n2"), "1");
  EXPECT_EQ(global_string("n3"), "0");
  EXPECT_EQ(global_string("t4"), "integer");
  EXPECT_EQ(global_string("t5"), "boolean");
  EXPECT_EQ(global_string("r5"), "-1");
}

// Upvalue `n` of the bound function f[name].
struct Upvalue {
  int type;
  // From lua_rawlen: the block size for a full userdata and 0 for a light one.
  size_t length;
  // From lua_touserdata: the block address for a full userdata, the stored pointer itself for a
  // light one.
  const void* pointer;
};
// Returns type LUA_TNONE if the function has no upvalue n. In that case lua_getupvalue pushes
// nothing, which is why its value is popped only inside the branch; the last pop removes the
// function and the table f.
Upvalue upvalue(lua_State* L, const char* name, int n) {
  lua_getglobal(L, "f");
  lua_getfield(L, -1, name);
  Upvalue u{LUA_TNONE, 0, nullptr};
  if (lua_getupvalue(L, -1, n) != nullptr) {
    u = {lua_type(L, -1), lua_rawlen(L, -1), lua_touserdata(L, -1)};
    lua_pop(L, 1);
  }
  lua_pop(L, 2);
  return u;
}

// The first upvalue is a full userdata of 8 bytes. The second is a light userdata that points to
// the descriptor of the signature: take_text and take_text_too agree there, while take_bool, with
// another parameter type, does not.
TEST_F(Bound, ClosureHoldsThePointerBlockAndASharedDescriptorPerSignature) {
  const Upvalue block = upvalue(L, "take_text", 1);
  EXPECT_EQ(block.type, LUA_TUSERDATA);
  EXPECT_EQ(block.length, 8u);
  EXPECT_EQ(upvalue(L, "take_text", 3).type, LUA_TNONE);  // two upvalues only

  const Upvalue text = upvalue(L, "take_text", 2);
  const Upvalue text_too = upvalue(L, "take_text_too", 2);
  const Upvalue boolean = upvalue(L, "take_bool", 2);
  ASSERT_EQ(text.type, LUA_TLIGHTUSERDATA);
  EXPECT_EQ(text.pointer, text_too.pointer);
  EXPECT_NE(text.pointer, boolean.pointer);
  // The address in the closure must be the one that Info() returns, so the signature of a bound
  // function can be recognised by comparing pointers.
  EXPECT_EQ(text.pointer, SLB3::Function<int(const char*)>::Info());
  EXPECT_EQ(SLB3::Function<int(const char*)>::Info()->parameters, 1);
  EXPECT_EQ(SLB3::Function<int(const char*, const wxString&, const wxString&)>::Info()->parameters,
            3);
}

// run() returns an empty string on success, in which find gives npos, so the first check needs
// both an error and the text of the exception in its message.
TEST_F(Bound, AnExceptionOfTheBoundFunctionBecomesALuaError) {
  EXPECT_NE(run("f.throw_runtime()").find("inside the bound function"), std::string::npos);
  EXPECT_EQ(run("assert(f.take_int(3) == 3)"), "");  // the state is still usable
}

// ---- Memory errors while pushing a result ----

constexpr size_t kBig = 1 << 20;
// Switch for limited_alloc, turned on just around the call under test.
bool lua_fails = false;

// Bytes in use on the heap (0 under a sanitizer's allocator, where LeakSanitizer checks instead).
size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  // glibc serves large blocks by mmap and counts them in hblkhd, not in uordblks. A string of kBig
  // bytes is normally such a block, so both parts are needed to see it leak.
  return info.uordblks + info.hblkhd;
}

std::string give_big() { return std::string(kBig, 'x'); }

// Follows the lua_Alloc contract: size 0 frees and returns null, and other sizes allocate or
// resize. Only requests of kBig or more fail, so Lua can still load the chunk and handle the
// error.
void* limited_alloc(void*, void* block, size_t, size_t size) {
  if (size == 0) {
    std::free(block);
    return nullptr;
  }
  if (lua_fails && size >= kBig) return nullptr;
  return std::realloc(block, size);
}

// give_big builds its string on the C++ heap, outside limited_alloc, so it succeeds. Lua's own
// copy is refused, and a memory error is raised while the C++ string still exists. Lua built as C
// raises errors by longjmp, which runs no destructors, so the binding has to destroy the string
// before the error leaves it.
TEST(BoundMemory, AResultThatLuaCannotStoreRaisesAMemoryErrorAndLeaksNothing) {
  lua_State* L = lua_newstate(limited_alloc, nullptr);
  luaL_openlibs(L);
  lua_newtable(L);
  SLB3::Table(L, -1).bind("give_big", &give_big);
  lua_setglobal(L, "f");

  const size_t before = heap_in_use();
  // Set after the state and the binding are ready and cleared before any check, so the refusal can
  // hit nothing but this call.
  lua_fails = true;
  const int status = luaL_dostring(L, "return f.give_big()");
  lua_fails = false;
  ASSERT_NE(status, LUA_OK);
  EXPECT_STREQ(lua_tostring(L, -1), "not enough memory");
  // Half of kBig leaves room for the small blocks of the chunk and the error, while a leaked
  // string of 1048576 bytes would exceed it. With a sanitizer's allocator both readings are 0 and
  // the check passes.
  EXPECT_LT(heap_in_use(), before + kBig / 2) << "the result string was not destroyed";
  lua_settop(L, 0);
  // With the limit off the same function must work, which shows that the failed call left the
  // state and the binding usable.
  ASSERT_EQ(luaL_dostring(L, "return #f.give_big()"), LUA_OK);
  EXPECT_EQ(lua_tointeger(L, -1), static_cast<lua_Integer>(kBig));
  lua_close(L);
}

}  // namespace
