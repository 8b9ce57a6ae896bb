#include "config_push.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

#include "SLB3/dom.h"
#include "config/vm_config.h"
#include "lua_support.h"
#include "qvacore/dom.h"
#include "qvacore/trace.h"
#include "qvacore/xmlobject.h"
#include "qvam/amInterface.h"

namespace qvsp {

namespace {

#define EXPAND_TRACE(...) PLUGIN_TRACE_AS("ExpandEnvVariable", __VA_ARGS__)
#define GLOBAL_TRACE(...) PLUGIN_TRACE_AS("SetGlobalConfig", __VA_ARGS__)

// Finds placeholders: "${", a name of one or more printable characters, and the first "}" after
// it. Stateless once made, so concurrent expansions share it while each keeps its own results.
class PlaceholderMatcher {
 public:
  struct Match {
    size_t begin = 0, end = 0;  // of the whole placeholder in the text
    size_t name_begin = 0, name_end = 0;
  };
  // The first placeholder in text[from, length), if any.
  bool find(std::wstring_view text, size_t from, Match* match) const {
    for (size_t open = text.find(opening_, from); open != text.npos;
         open = text.find(opening_, open + 1)) {
      const size_t name_begin = open + opening_.size();
      const size_t close = text.find(closing_, name_begin);
      if (close == text.npos) return false;
      if (close == name_begin) continue;
      bool printable = true;
      for (size_t i = name_begin; i < close && printable; ++i) {
        const auto c = static_cast<uint32_t>(text[i]);
        printable = c >= 0x20 && c != 0x7f;
      }
      if (!printable) continue;
      *match = Match{open, close + 1, name_begin, close};
      return true;
    }
    return false;
  }

 private:
  const std::wstring_view opening_ = L"${";
  const wchar_t closing_ = L'}';
};

// Prepared once per process, on first use (thread-safe static initialisation).
const PlaceholderMatcher& placeholder_matcher() {
  static const PlaceholderMatcher matcher;
  return matcher;
}

std::wstring_view view(const wxString& text) { return {text.wc_str(), text.length()}; }

// The UTF-8 of a piece of text, for traces.
std::string utf8(std::wstring_view text) {
  return std::string(wxString(text.data(), text.size()).utf8_str());
}

// Replaces every occurrence of `from` (not empty) in `text` by `to`, left to right, each search
// going on after the occurrence replaced.
void replace_all(wxString* text, std::wstring_view from, std::wstring_view to) {
  const std::wstring_view in = view(*text);
  size_t at = in.find(from);
  if (at == in.npos) return;
  wxString out;
  out.reserve(in.size() + (to.size() > from.size() ? 4 * (to.size() - from.size()) : 0));
  size_t done = 0;
  for (; at != in.npos; at = in.find(from, done)) {
    out.append(in.data() + done, at - done);
    out.append(to.data(), to.size());
    done = at + from.size();
  }
  out.append(in.data() + done, in.size() - done);
  text->swap(out);
}

// Expands the placeholders of one piece, left to right; false (and `expanded` untouched) when
// none was replaced.
bool expand_piece(QvaCore::CDom* dom, std::wstring_view piece, wxString* expanded) {
  const PlaceholderMatcher& matcher = placeholder_matcher();
  bool changed = false;
  PlaceholderMatcher::Match match;
  for (size_t rest = 0; matcher.find(piece, rest, &match); rest = match.end) {
    // The placeholder as it stands is "${" + name + "}", before any change of case.
    const std::wstring_view placeholder = piece.substr(match.begin, match.end - match.begin);
    wxString name(piece.data() + match.name_begin, match.name_end - match.name_begin);
    if (dom->IsProtectingWindows()) {
      name.MakeUpper();
      EXPAND_TRACE("environment variable: %s, upper variable name: %s", utf8(placeholder).c_str(),
                   static_cast<const char*>(name.utf8_str()));
    }
    wxString value;
    if (!dom->EnvGet(name, &value)) continue;
    if (value == name) continue;
    if (!changed) expanded->assign(piece.data(), piece.size());
    replace_all(expanded, placeholder, view(value));
    changed = true;
    EXPAND_TRACE("current expand path: %s", static_cast<const char*>(expanded->utf8_str()));
  }
  return changed;
}

// Calls `each` with the pieces of a comma-separated text as the default string tokenizer gives
// them for the delimiter ",": the text before each comma and after the last one, except that
// the empty pieces after the last character other than a comma are left out (an empty first
// piece is given all the same, unless the text is empty).
template <typename Each>
void for_each_piece(std::wstring_view text, Each each) {
  const size_t last = text.find_last_not_of(L',');
  const size_t end = last == text.npos ? 0 : last + 1;  // after the last such character
  for (size_t at = 0; at < end || (at == 0 && !text.empty());) {
    const size_t comma = std::min(text.find(L',', at), text.size());
    each(text.substr(at, comma - at));
    if (comma == text.size()) break;
    at = comma + 1;
  }
}

int set_global_config(lua_State* L) {
  const char* text = luaL_checklstring(L, 1, nullptr);
  // A flag counts only when its argument is a boolean; anything else leaves the default.
  auto flag = [L](int arg, bool fallback, const char* trace, bool* value) {
    if (lua_type(L, arg) != LUA_TBOOLEAN) {
      *value = fallback;
      return;
    }
    *value = lua_toboolean(L, arg) != 0;
    GLOBAL_TRACE(trace, *value ? 1 : 0);
  };
  bool smartscan, am, ac, im, sensor, device_control, sap;
  flag(2, true, "Smartscan boolean flag to %d", &smartscan);
  flag(3, true, "AM enabled to %d", &am);
  flag(4, false, "AC enabled to %d", &ac);
  flag(5, false, "IM enabled to %d", &im);
  flag(6, false, "Sensor enabled to %d", &sensor);
  flag(7, false, "Device Control enabled to %d", &device_control);
  flag(8, false, "Sap feature enabled to %d", &sap);

  qvam_setup(text, am, smartscan, ac, im, sensor, device_control);
  bool update_component = false, second = false;
  const int status = qvam_set_global_config(text, update_component, second);
  lua_pushinteger(L, status);
  lua_pushboolean(L, update_component);
  lua_pushboolean(L, second);
  return 3;
}

int set_config(lua_State* L) {
  QvaCore::CDom* dom = SLB3::internal::GetOrConvertPtr<QvaCore::CDom>(L, 1);
  if (dom == nullptr) return luaL_argerror(L, 1, "Dom object expected");
  const char* uuid = luaL_checklstring(L, 2, nullptr);
  const char* text = luaL_checklstring(L, 3, nullptr);
  return lua::run(L, [&](lua_State* S) {
    QvaPluginAm::CAmVmConfig tree;
    // Parsed and printed as UTF-8 bytes, without wide copies of the document: the same tree and
    // text as FromXML(lua::from_utf8(...)) and toString. Text that is not strict UTF-8 counts as
    // the empty text and leaves the tree at its defaults.
    const size_t length = std::strlen(text);
    tree.FromXML(text, length, nullptr);
    ExpandEnvVariable(dom, &tree.scanFileLists);
    ExpandEnvVariable(dom, &tree.scanDirectoryLists);
    // Printed in place into a string of about the document's size.
    const std::string printed = tree.toUTF8(false, length + length / 8);
    bool flag = false;
    const int status = qvam_set_vm_config(uuid, printed.c_str(), flag);
    lua_pushinteger(S, status);
    lua_pushboolean(S, flag);
    return 2;
  });
}

}  // namespace

void ExpandEnvVariable(QvaCore::CDom* dom, QvaCore::XMLObjectList* list) {
  if (dom == nullptr || list == nullptr) return;
  for (QvaCore::XMLObject* object : list->Children()) {
    auto* element = dynamic_cast<QvaCore::CIdNameItemsObject*>(object);
    if (element == nullptr) continue;
    const wxString& items = element->m_items;
    EXPAND_TRACE("original paths: %s", static_cast<const char*>(items.utf8_str()));
    std::map<wxString, wxString> replacements;  // ordered by the unexpanded piece
    // Without a placeholder no piece changes; the pieces are walked all the same for their
    // traces when tracing is on.
    if (items.find(wxT("${")) != wxString::npos || QvaCore::LogTraceIsEnabled(L"AM")) {
      for_each_piece(view(items), [&](std::wstring_view piece) {
        EXPAND_TRACE("current path: %s", utf8(piece).c_str());
        wxString expanded;
        if (!expand_piece(dom, piece, &expanded)) return;
        // The first entry of a piece stays.
        replacements.emplace(wxString(piece.data(), piece.size()), std::move(expanded));
      });
    }
    if (replacements.empty()) continue;
    EXPAND_TRACE("before replacing environment variables: %s",
                 static_cast<const char*>(items.utf8_str()));
    wxString paths = items;
    for (const auto& [from, to] : replacements) replace_all(&paths, view(from), view(to));
    element->m_items.swap(paths);
    element->SetAttributeNull(&element->m_items, false);
    EXPAND_TRACE("after replacing environment variables: %s",
                 static_cast<const char*>(element->m_items.utf8_str()));
  }
}

void register_config_push_entries(lua_State* L) {
  lua_pushcfunction(L, set_global_config);
  lua_setfield(L, -2, "set_global_config");
  lua_pushcfunction(L, set_config);
  lua_setfield(L, -2, "set_config");
}

}  // namespace qvsp
