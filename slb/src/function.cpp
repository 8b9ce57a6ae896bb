#include "SLB3/function.h"

#include <atomic>
#include <new>

#include "SLB3/conversion.h"

namespace SLB3 {
namespace internal {

namespace {

struct Protected {
  ProtectedBody body;
  void* context;
};

int run_protected(lua_State* L) {
  const Protected* call = static_cast<const Protected*>(lua_touserdata(L, 1));
  lua_remove(L, 1);
  return call->body(L, call->context);
}

int push_bytes_body(lua_State* L, void* context) {
  const Text* text = static_cast<const Text*>(context);
  lua_pushlstring(L, text->data, text->length);
  return 1;
}

}  // namespace

bool Protect(lua_State* L, ProtectedBody body, void* context) {
  Protected call{body, context};
  // A light C function and a light userdata: pushing them allocates nothing.
  lua_pushcfunction(L, run_protected);
  lua_pushlightuserdata(L, &call);
  return lua_pcall(L, 1, LUA_MULTRET, 0) == LUA_OK;
}

bool PushBytes(lua_State* L, const char* data, size_t length) {
  Text text{data, length};
  return Protect(L, push_bytes_body, &text);
}

lua_Integer GetInteger(lua_State* L, int index) {
  int ok = 0;
  const lua_Integer integer = lua_tointegerx(L, index, &ok);
  if (ok) return integer;
  const lua_Number number = lua_tonumberx(L, index, &ok);
  if (!ok || number != number) return 0;
  // 2^63 is exact as a double; every double below it truncates into range.
  if (number >= 9223372036854775808.0) return LUA_MAXINTEGER;
  if (number <= -9223372036854775808.0) return LUA_MININTEGER;
  return static_cast<lua_Integer>(number);
}

void PushInfoUpvalue(lua_State* L, const SignatureInfo* info) {
  lua_pushlightuserdata(L, const_cast<SignatureInfo*>(info));
}

int PushFailure(lua_State* L, const std::exception* error) {
  const char* message = "not enough memory";
  if (error != nullptr && dynamic_cast<const std::bad_alloc*>(error) == nullptr) {
    message = error->what();
  }
  Text text{message, std::char_traits<char>::length(message)};
  // On failure Protect leaves its own error object (a memory error) on the top: either will do.
  Protect(L, push_bytes_body, &text);
  return -1;
}

}  // namespace internal

namespace {
std::atomic<DiscardHandler> discard_handler{nullptr};
}  // namespace

void SetDiscardHandler(DiscardHandler handler) { discard_handler.store(handler); }

DiscardHandler GetDiscardHandler() { return discard_handler.load(std::memory_order_relaxed); }

}  // namespace SLB3
