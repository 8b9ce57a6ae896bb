#include "lua_support.h"

#include "qvam/utf8.h"

namespace qvsp::lua {

// Strict: wxString::FromUTF8 alone would take overlong forms (an overlong "/" becomes a real one),
// surrogates and code points above U+10FFFF.
wxString from_utf8(const char* data, size_t length) {
  return wxString(qvam::wide_of_utf8(data, length));
}

wxString from_locale(const std::string& text) { return wxString(text.c_str(), wxConvLibc); }

std::string to_locale(const wxString& text) {
  const wxScopedCharBuffer narrow = text.mb_str(wxConvLibc);
  if (narrow.data() == nullptr) return std::string();
  return std::string(narrow.data(), narrow.length());
}

bool push_bytes(lua_State* L, const std::string& bytes) {
  return SLB3::internal::PushBytes(L, bytes.data(), bytes.size());
}

bool push_utf8(lua_State* L, const wxString& text) {
  const wxScopedCharBuffer utf8 = text.utf8_str();
  return SLB3::internal::PushBytes(L, utf8.data(), utf8.length());
}

bool push_utf8(lua_State* L, const std::wstring& text) {
  return push_utf8(L, wxString(text.c_str()));
}

}  // namespace qvsp::lua
