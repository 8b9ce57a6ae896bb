#include "config_push.h"

#include <wx/tokenzr.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "SLB3/dom.h"
#include "config/vm_config.h"
#include "lua_support.h"
#include "qvacore/dom.h"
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
    wxString name;
  };
  // The first placeholder in text[from, ...), if any.
  bool find(const wxString& text, size_t from, Match* match) const {
    for (size_t open = text.find(opening_, from); open != wxString::npos;
         open = text.find(opening_, open + 1)) {
      const size_t name_begin = open + opening_.length();
      const size_t close = text.find(closing_, name_begin);
      if (close == wxString::npos) return false;
      if (close == name_begin) continue;
      bool printable = true;
      for (size_t i = name_begin; i < close && printable; ++i) {
        const wxUniChar c = text[i];
        printable = c >= 0x20 && c != 0x7f;
      }
      if (!printable) continue;
      match->begin = open;
      match->end = close + 1;
      match->name = text.substr(name_begin, close - name_begin);
      return true;
    }
    return false;
  }

 private:
  const wxString opening_ = wxT("${");
  const wxString closing_ = wxT("}");
};

// Prepared once per process, on first use (thread-safe static initialisation).
const PlaceholderMatcher& placeholder_matcher() {
  static const PlaceholderMatcher matcher;
  return matcher;
}

wxString expand_piece(QvaCore::CDom* dom, const wxString& piece, bool* changed) {
  const PlaceholderMatcher& matcher = placeholder_matcher();
  wxString expanded = piece;
  PlaceholderMatcher::Match match;
  for (size_t rest = 0; matcher.find(piece, rest, &match); rest = match.end) {
    wxString name = match.name;
    const wxString placeholder = wxT("${") + name + wxT("}");
    if (dom->IsProtectingWindows()) {
      name.MakeUpper();
      EXPAND_TRACE("environment variable: %s, upper variable name: %s",
                   static_cast<const char*>(placeholder.utf8_str()),
                   static_cast<const char*>(name.utf8_str()));
    }
    wxString value;
    if (!dom->EnvGet(name, &value)) continue;
    if (value == name) continue;
    expanded.Replace(placeholder, value, true);
    *changed = true;
    EXPAND_TRACE("current expand path: %s", static_cast<const char*>(expanded.utf8_str()));
  }
  return expanded;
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
    tree.FromXML(text, std::strlen(text), nullptr);
    ExpandEnvVariable(dom, &tree.scanFileLists);
    ExpandEnvVariable(dom, &tree.scanDirectoryLists);
    const std::string printed = tree.toUTF8(false);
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
    wxString paths = element->m_items;
    EXPAND_TRACE("original paths: %s", static_cast<const char*>(paths.utf8_str()));
    std::map<wxString, wxString> replacements;  // ordered by the unexpanded piece
    wxStringTokenizer pieces(paths, wxT(","));
    while (pieces.HasMoreTokens()) {
      const wxString piece = pieces.GetNextToken();
      EXPAND_TRACE("current path: %s", static_cast<const char*>(piece.utf8_str()));
      bool changed = false;
      wxString expanded = expand_piece(dom, piece, &changed);
      if (changed) replacements.emplace(piece, expanded);
    }
    if (replacements.empty()) continue;
    EXPAND_TRACE("before replacing environment variables: %s",
                 static_cast<const char*>(paths.utf8_str()));
    for (const auto& [from, to] : replacements) paths.Replace(from, to, true);
    element->m_items = paths;
    element->SetAttributeNull(&element->m_items, false);
    EXPAND_TRACE("after replacing environment variables: %s",
                 static_cast<const char*>(paths.utf8_str()));
  }
}

void register_config_push_entries(lua_State* L) {
  lua_pushcfunction(L, set_global_config);
  lua_setfield(L, -2, "set_global_config");
  lua_pushcfunction(L, set_config);
  lua_setfield(L, -2, "set_config");
}

}  // namespace qvsp
