#pragma once

// The ${NAME} expansion of one scan list's items text, step by step and as plainly as it can be
// written (quadratic, for small texts): the reference that the plug-in's ExpandEnvVariable is
// compared with by the expansion tests and the configuration fuzz target.

#include <wx/string.h>
#include <wx/tokenzr.h>

#include <map>

#include "qvacore/dom.h"

namespace expand_oracle {

// The first placeholder in `text` at or after `from`: "${", a name of one or more printable
// characters, and the first "}" after the "${". False when there is none.
inline bool find_placeholder(const wxString& text, size_t from, size_t* begin, size_t* end,
                             wxString* name) {
  for (size_t open = text.find(wxT("${"), from); open != wxString::npos;
       open = text.find(wxT("${"), open + 1)) {
    const size_t close = text.find(wxT('}'), open + 2);
    if (close == wxString::npos) return false;
    const wxString inside = text.substr(open + 2, close - open - 2);
    bool printable = !inside.empty();
    for (wxString::const_iterator c = inside.begin(); c != inside.end(); ++c) {
      const wxUniChar::value_type code = wxUniChar(*c).GetValue();
      if (code < 0x20 || code == 0x7f) printable = false;
    }
    if (!printable) continue;
    *begin = open;
    *end = close + 1;
    *name = inside;
    return true;
  }
  return false;
}

// The items text after expansion; `changed` tells whether a piece was expanded (the element's
// text is then replaced and its attribute marked as set).
inline wxString expand(QvaCore::CDom* dom, const wxString& paths, bool* changed) {
  std::map<wxString, wxString> map;
  wxStringTokenizer pieces(paths, wxT(","));
  while (pieces.HasMoreTokens()) {
    const wxString piece = pieces.GetNextToken();
    wxString expanded = piece;
    wxString rest = piece;
    bool piece_changed = false;
    size_t begin, end;
    wxString name;
    while (find_placeholder(rest, 0, &begin, &end, &name)) {
      rest = rest.substr(end);
      const wxString placeholder = wxT("${") + name + wxT("}");
      if (dom->IsProtectingWindows()) name.MakeUpper();
      wxString value;
      if (!dom->EnvGet(name, &value)) continue;
      if (value == name) continue;
      expanded.Replace(placeholder, value, true);
      piece_changed = true;
    }
    if (piece_changed) map.insert({piece, expanded});
  }
  *changed = !map.empty();
  wxString out = paths;
  for (const auto& entry : map) out.Replace(entry.first, entry.second, true);
  return out;
}

}  // namespace expand_oracle
