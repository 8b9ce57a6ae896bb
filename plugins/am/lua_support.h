#pragma once

// Helpers of the module's raw Lua entries: text conversions, pushes that cannot leave a C++
// object behind, and the frame every handler runs its work in.
//
// The Lua we run on longjmps on errors. A handler therefore reads and checks all its arguments
// first (luaL_check* may raise), then does its work inside run(), which creates every object with
// a destructor, pushes the results in protected mode and raises a pending error only after those
// objects are gone.

#include <wx/log.h>
#include <wx/string.h>

#include <exception>
#include <string>

#include "SLB3/conversion.h"
#include "SLB3/function.h"
#include "qvam/trace.h"

// A trace record of the Lua module written on behalf of the handler `name`.
#define PLUGIN_TRACE_AS(name, ...) QV_TRACE_AT(::qvam::kAmPluginSource, (name), __VA_ARGS__)

// A warning of the Lua module on the wx log (default component), with the module's source path
// and the handler's name, when warnings are enabled.
#define PLUGIN_WARN_AS(name, ...)                                                         \
  do {                                                                                    \
    if (wxLog::IsLevelEnabled(wxLOG_Warning, wxLOG_COMPONENT))                            \
      wxLogger(wxLOG_Warning, ::qvam::kAmPluginSource, __LINE__, (name), wxLOG_COMPONENT) \
          .Log(__VA_ARGS__);                                                              \
  } while (0)

namespace qvsp::lua {

using Text = SLB3::internal::Text;

// A string argument with its length (luaL_checklstring: raises the standard argument error).
inline Text check_text(lua_State* L, int arg) {
  Text text{nullptr, 0};
  text.data = luaL_checklstring(L, arg, &text.length);
  return text;
}

// Text that is not valid UTF-8 (strictly: no overlong form, surrogate or code point above
// U+10FFFF) becomes an empty text.
wxString from_utf8(const char* data, size_t length);
inline wxString from_utf8(const Text& text) { return from_utf8(text.data, text.length); }
// A narrow text in the locale's encoding, up to its first zero byte.
wxString from_locale(const std::string& text);
// The locale's encoding of `text`; empty when the locale cannot represent it.
std::string to_locale(const wxString& text);

// Pushes a Lua string; false, with the error object on the top, when Lua could not allocate it.
bool push_bytes(lua_State* L, const std::string& bytes);
bool push_utf8(lua_State* L, const wxString& text);
// A wide text ends at its first zero character.
bool push_utf8(lua_State* L, const std::wstring& text);

// Names the bound entry `function` (SLB3::FunctionKey) `name`, a literal, for the warnings of
// report_discard; luaopen_qvsp names each entry it binds.
void name_bound_entry(const void* function, const char* name) noexcept;

// The module's SLB3::DiscardHandler: a warning trace record (component "AM") each time a bound
// entry receives an argument that its conversion turns into nothing, and a line on stderr the
// first time in the process for each entry and argument.
void report_discard(const SLB3::Discard& discard) noexcept;

template <class Body>
int run_guarded(lua_State* L, Body& body) noexcept {
  try {
    return body(L);
  } catch (const std::exception& error) {
    return SLB3::internal::PushFailure(L, &error);
  } catch (...) {
    return SLB3::internal::PushFailure(L, nullptr);
  }
}

// Runs `body(L)`, which pushes the handler's results and returns their number, or -1 with an
// error object on the top; a C++ exception becomes a Lua error as well. The error is raised here,
// after every object of `body` has been destroyed.
template <class Body>
int run(lua_State* L, Body&& body) {
  const int results = run_guarded(L, body);
  return results < 0 ? lua_error(L) : results;
}

// Builds results with `build(L)` in protected mode (for tables and several values); returns the
// number of values pushed, or -1 with the error object on the top.
template <class Build>
int push_protected(lua_State* L, Build&& build) {
  int results = 0;
  auto body = [&](lua_State* S) { return results = build(S); };
  return SLB3::internal::ProtectCall(L, body) ? results : -1;
}

}  // namespace qvsp::lua
