#include "lua_support.h"

#include <wx/thread.h>

#include <cstdint>
#include <cstdio>

#include "qvam/utf8.h"

namespace qvsp::lua {

namespace {

// The bound entries by function, with the arguments already reported on stderr (bit n-1 for
// argument n). Fixed slots: nothing here allocates, so neither binding nor reporting can fail.
struct BoundEntry {
  const void* function;
  const char* name;
  uint32_t reported;
};
constexpr int kMaxBoundEntries = 64;
BoundEntry bound_entries[kMaxBoundEntries];
int bound_entry_count = 0;
wxCriticalSection bound_entries_section;

BoundEntry* find_entry(const void* function) {
  for (int i = 0; i < bound_entry_count; ++i)
    if (bound_entries[i].function == function) return &bound_entries[i];
  return nullptr;
}

}  // namespace

void name_bound_entry(const void* function, const char* name) noexcept {
  wxCriticalSectionLocker lock(bound_entries_section);
  if (find_entry(function) != nullptr || bound_entry_count == kMaxBoundEntries) return;
  bound_entries[bound_entry_count++] = BoundEntry{function, name, 0};
}

void report_discard(const SLB3::Discard& discard) noexcept {
  const char* name = "?";
  bool first = false;
  {
    wxCriticalSectionLocker lock(bound_entries_section);
    if (BoundEntry* entry = find_entry(discard.function)) {
      name = entry->name;
      const uint32_t bit = discard.argument <= 32 ? uint32_t{1} << (discard.argument - 1) : 0;
      first = bit != 0 && (entry->reported & bit) == 0;
      entry->reported |= bit;
    }
  }
  try {
    PLUGIN_TRACE_AS(name, "warning: argument #%d (%s) is a %s, which is passed as %s",
                    discard.argument, discard.kind, discard.received, discard.nothing);
  } catch (...) {
    // A trace record that cannot be written (no memory) is lost.
  }
  if (first) {
    std::fprintf(stderr,
                 "qvsp: warning: %s: argument #%d (%s) is a %s, which is passed as %s (reported "
                 "once)\n",
                 name, discard.argument, discard.kind, discard.received, discard.nothing);
  }
}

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
