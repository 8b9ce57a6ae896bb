#pragma once

// Conversions between Lua values and C++ parameter and result types of bound functions.
//
// An argument is converted in two steps: fetch() reads the Lua value into a plain view (the only
// step that calls Lua, and it never raises an error of its own), make() builds the C++ value from
// that view without touching Lua. A result is pushed without leaving a C++ object behind if the
// push fails: texts are pushed in protected mode.

#include <wx/string.h>

#include <cstddef>
#include <string>

#include "SLB3/export.h"
#include "SLB3/lua.h"

namespace SLB3 {
namespace internal {

// The integer value of the argument at `index`: an integer as it is, a float truncated toward
// zero (saturated at the integer range, NaN as 0), a numeric string by its value, anything else
// (and a missing argument) 0.
SLB3_EXPORT lua_Integer GetInteger(lua_State* L, int index);

// Runs `body(L, context)` in protected mode; whatever it pushes stays on the stack. On a Lua error
// inside `body` returns false with the error object on the top of the stack. `body` must not own
// objects with destructors: an error longjmps over its frame.
using ProtectedBody = int (*)(lua_State* L, void* context);
SLB3_EXPORT bool Protect(lua_State* L, ProtectedBody body, void* context);

// Protect() for a callable; it runs with L and returns the number of values it pushed.
template <class F>
bool ProtectCall(lua_State* L, F& body) {
  return Protect(
      L, [](lua_State* S, void* context) -> int { return (*static_cast<F*>(context))(S); }, &body);
}

// Pushes `length` bytes as a Lua string in protected mode: false, with the error object on the
// top, when Lua could not allocate it.
SLB3_EXPORT bool PushBytes(lua_State* L, const char* data, size_t length);

// Whether `length` bytes are strict UTF-8: no overlong form, no surrogate, nothing above
// U+10FFFF, no cut sequence. (wxString::FromUTF8 alone accepts some of these.)
SLB3_EXPORT bool IsUtf8(const char* data, size_t length);

// A text view of a Lua string; data is null when the value was not suitable.
struct Text {
  const char* data;
  size_t length;
};

// Whether the argument at `index` is neither nil (nor missing), a string, nor of type `also`:
// the values a text conversion drops although the caller passed something.
inline bool DiscardsBesides(lua_State* L, int index, int also) {
  const int type = lua_type(L, index);
  return type != LUA_TNONE && type != LUA_TNIL && type != LUA_TSTRING && type != also;
}

// Parameter conversions, by the exact parameter type. A type without a specialisation cannot be
// bound.
template <class T>
struct Arg;

template <>
struct Arg<const char*> {
  // A string unchanged, a number as its text; null for anything else and a missing argument.
  using Raw = const char*;
  using Value = const char*;
  static Raw fetch(lua_State* L, int i) {
    const int type = lua_type(L, i);
    return type == LUA_TSTRING || type == LUA_TNUMBER ? lua_tolstring(L, i, nullptr) : nullptr;
  }
  static Value make(Raw raw) { return raw; }
  static const char* pass(Value& value) { return value; }
  // A value other than nil that fetch() turns into nothing (see Discard in function.h).
  static constexpr const char* kind = "text";
  static constexpr const char* nothing = "none (a null pointer)";
  static bool discards(lua_State* L, int i) { return DiscardsBesides(L, i, LUA_TNUMBER); }
};

template <>
struct Arg<int> {
  using Raw = lua_Integer;
  using Value = int;
  static Raw fetch(lua_State* L, int i) { return GetInteger(L, i); }
  static Value make(Raw raw) { return static_cast<int>(raw); }
  static int pass(Value& value) { return value; }
  static constexpr const char* kind = "integer";
  static constexpr const char* nothing = "";
  static bool discards(lua_State*, int) { return false; }
};

template <>
struct Arg<bool> {
  // Lua truth: nil, false and a missing argument are false, every other value (0 too) true.
  using Raw = bool;
  using Value = bool;
  static Raw fetch(lua_State* L, int i) { return lua_toboolean(L, i) != 0; }
  static Value make(Raw raw) { return raw; }
  static bool pass(Value& value) { return value; }
  static constexpr const char* kind = "flag";
  static constexpr const char* nothing = "";
  static bool discards(lua_State*, int) { return false; }
};

template <>
struct Arg<const std::string&> {
  // The bytes of a string (or of a number's text), zero bytes included; empty otherwise.
  using Raw = Text;
  using Value = std::string;
  static Raw fetch(lua_State* L, int i) {
    const int type = lua_type(L, i);
    Text text{nullptr, 0};
    if (type == LUA_TSTRING || type == LUA_TNUMBER) text.data = lua_tolstring(L, i, &text.length);
    return text;
  }
  static Value make(Raw raw) { return raw.data ? std::string(raw.data, raw.length) : Value(); }
  static const std::string& pass(Value& value) { return value; }
  static constexpr const char* kind = "bytes";
  static constexpr const char* nothing = "empty bytes";
  static bool discards(lua_State* L, int i) { return DiscardsBesides(L, i, LUA_TNUMBER); }
};

template <>
struct Arg<const wxString&> {
  // A Lua string decoded as UTF-8; empty for a string that is not valid UTF-8, a value that is
  // not a string, and a missing argument.
  using Raw = Text;
  using Value = wxString;
  static Raw fetch(lua_State* L, int i) {
    Text text{nullptr, 0};
    if (lua_type(L, i) == LUA_TSTRING) text.data = lua_tolstring(L, i, &text.length);
    return text;
  }
  static Value make(Raw raw) {
    return raw.data && IsUtf8(raw.data, raw.length) ? wxString::FromUTF8(raw.data, raw.length)
                                                    : wxString();
  }
  static const wxString& pass(Value& value) { return value; }
  // A number too becomes empty here. (A string that is not UTF-8 is a matter of its value.)
  static constexpr const char* kind = "UTF-8 text";
  static constexpr const char* nothing = "an empty text";
  static bool discards(lua_State* L, int i) { return DiscardsBesides(L, i, LUA_TSTRING); }
};

template <>
struct Arg<wxString> : Arg<const wxString&> {
  static wxString pass(Value& value) { return value; }
};

// Result conversions: one Lua value, or none for void. push() returns the number of values
// pushed, or -1 with the error object on the top when Lua failed to allocate.
template <class R>
struct Result;

template <>
struct Result<int> {
  static int push(lua_State* L, int value) {
    lua_pushinteger(L, value);
    return 1;
  }
};

template <>
struct Result<bool> {
  static int push(lua_State* L, bool value) {
    lua_pushboolean(L, value);
    return 1;
  }
};

template <>
struct Result<std::string> {
  static int push(lua_State* L, const std::string& value) {
    return PushBytes(L, value.data(), value.size()) ? 1 : -1;
  }
};

}  // namespace internal
}  // namespace SLB3
