#pragma once

// Bound functions: a C++ function pointer called from Lua with automatic conversion of its
// arguments and result (see conversion.h).
//
// A bound function is a C closure of Function<Signature>::Call with two upvalues: a full userdata
// of the size of a function pointer holding the pointer, and the signature's descriptor, one
// static object per signature shared by every function bound with it.

#include <cstring>
#include <exception>
#include <tuple>
#include <type_traits>
#include <utility>

#include "SLB3/conversion.h"
#include "SLB3/export.h"
#include "SLB3/lua.h"
#include "SLB3/table.h"

namespace SLB3 {

// Describes one signature: the number of parameters and a readable form of the type.
struct SignatureInfo {
  int parameters;
  const char* text;  // the adaptor's name as the compiler spells it, with the types filled in
};

// An argument of a bound function that its conversion turned into nothing although the caller
// passed a value (a table where a text is expected, say); the conversion itself is unchanged.
struct Discard {
  const void* function;  // the bound function pointer's bytes, as FunctionKey() gives
  const SignatureInfo* signature;
  int argument;          // 1 for the first
  const char* kind;      // the parameter: "text", "bytes", "UTF-8 text"
  const char* nothing;   // what it was passed as: "none (a null pointer)", ...
  const char* received;  // the Lua type name of the argument
};

// Called by every bound function, before it calls, for each such argument; on any thread and
// in any Lua state that calls one. It must neither raise a Lua error nor throw. Null (the
// default) reports nothing.
using DiscardHandler = void (*)(const Discard& discard) noexcept;
SLB3_EXPORT void SetDiscardHandler(DiscardHandler handler);
SLB3_EXPORT DiscardHandler GetDiscardHandler();

// The key by which a Discard names a bound function.
template <class R, class... A>
const void* FunctionKey(R (*function)(A...)) {
  const void* key;
  std::memcpy(&key, &function, sizeof key);
  return key;
}

namespace internal {

// Pushes the descriptor of a signature as a closure's upvalue (a light userdata).
SLB3_EXPORT void PushInfoUpvalue(lua_State* L, const SignatureInfo* info);

// Pushes the message of a C++ exception that ended a call, as a Lua error object, without
// raising; returns -1 for the caller to pass on.
SLB3_EXPORT int PushFailure(lua_State* L, const std::exception* error);

}  // namespace internal

template <class Signature>
struct Function;

template <class R, class... A>
struct Function<R(A...)> {
  using Pointer = R (*)(A...);
  static_assert(sizeof(Pointer) == 8, "a bound function pointer fills an 8-byte userdata");

  // The signature's descriptor, made on first use (thread-safe) and shared by all its functions.
  static const SignatureInfo* Info() {
    static const SignatureInfo info{static_cast<int>(sizeof...(A)), __PRETTY_FUNCTION__};
    return &info;
  }

  // Pushes `function` as a bound function.
  static void push(lua_State* L, Pointer function) {
    void* block = lua_newuserdata(L, sizeof(Pointer));
    std::memcpy(block, &function, sizeof(Pointer));
    internal::PushInfoUpvalue(L, Info());
    lua_pushcclosure(L, &Call, 2);
  }

  // The call adaptor: converts the arguments by position, calls, pushes the converted result.
  static int Call(lua_State* L) {
    Pointer function;
    std::memcpy(&function, lua_touserdata(L, lua_upvalueindex(1)), sizeof(Pointer));
    return Dispatch(L, function, std::index_sequence_for<A...>{});
  }

 private:
  using Raw = std::tuple<typename internal::Arg<A>::Raw...>;

  template <size_t... I>
  static int Dispatch(lua_State* L, Pointer function, std::index_sequence<I...>) {
    // Braced initialisation reads the arguments from the first to the last.
    Raw raw{internal::Arg<A>::fetch(L, static_cast<int>(I) + 1)...};
    if constexpr (sizeof...(A) > 0) {
      if (const DiscardHandler handler = GetDiscardHandler()) {
        (Report<A>(L, handler, function, static_cast<int>(I) + 1), ...);
      }
    }
    const int results = Invoke(L, function, raw, std::index_sequence<I...>{});
    // Every C++ object of the call is gone by now; only then may an error be raised.
    return results < 0 ? lua_error(L) : results;
  }

  template <class T>
  static void Report(lua_State* L, DiscardHandler handler, Pointer function, int argument) {
    if (!internal::Arg<T>::discards(L, argument)) return;
    const Discard discard{FunctionKey(function),
                          Info(),
                          argument,
                          internal::Arg<T>::kind,
                          internal::Arg<T>::nothing,
                          lua_typename(L, lua_type(L, argument))};
    handler(discard);
  }

  template <size_t... I>
  static int Invoke(lua_State* L, Pointer function, Raw& raw, std::index_sequence<I...>) {
    try {
      std::tuple<typename internal::Arg<A>::Value...> values{
          internal::Arg<A>::make(std::get<I>(raw))...};
      if constexpr (std::is_void_v<R>) {
        function(internal::Arg<A>::pass(std::get<I>(values))...);
        return 0;
      } else {
        const R result = function(internal::Arg<A>::pass(std::get<I>(values))...);
        return internal::Result<R>::push(L, result);
      }
    } catch (const std::exception& error) {
      return internal::PushFailure(L, &error);
    } catch (...) {
      return internal::PushFailure(L, nullptr);
    }
  }
};

template <class R, class... A>
void Table::bind(const char* name, R (*function)(A...)) {
  Function<R(A...)>::push(L_, function);
  rawSet(name);
}

}  // namespace SLB3
