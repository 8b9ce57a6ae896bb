#include "config_push.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "SLB3/dom.h"
#include "config/vm_config.h"
#include "lua_support.h"
#include "qvacore/dom.h"
#include "qvacore/trace.h"
#include "qvacore/xmlobject.h"
#include "qvam/amInterface.h"
#include "qvam/wire_interactive.h"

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
      if (close == name_begin || !printable(text.substr(name_begin, close - name_begin))) continue;
      *match = Match{open, close + 1, name_begin, close};
      return true;
    }
    return false;
  }

  static bool printable(std::wstring_view name) {
    for (const wchar_t w : name) {
      const auto c = static_cast<uint32_t>(w);
      if (c < 0x20 || c == 0x7f) return false;
    }
    return true;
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

// The UTF-8 of a piece of text, for traces.
std::string utf8(std::wstring_view text) { return qvam::utf8_of(std::wstring(text)); }

// Replaces every occurrence of `from` (not empty) in `text` by `to`, left to right, each search
// going on after the occurrence replaced.
void replace_all(std::wstring* text, std::wstring_view from, std::wstring_view to) {
  const std::wstring_view in = *text;
  size_t at = in.find(from);
  if (at == in.npos) return;
  std::wstring out;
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

// The agent's answers for the names of one call, asked once each (the Dom takes a lock per
// question).
class Environment {
 public:
  explicit Environment(QvaCore::CDom* dom) : dom_(dom), windows_(dom->IsProtectingWindows()) {}

  struct Answer {
    bool replace = false;  // known, and its value is not its own name
    std::wstring value;
  };
  // The answer for the name written in a placeholder (upper-cased first for a Windows system).
  const Answer& get(std::wstring_view written) {
    auto [entry, made] = answers_.try_emplace(std::wstring(written));
    if (made) {
      wxString name(entry->first);
      if (windows_) name.MakeUpper();
      wxString value;
      if (dom_->EnvGet(name, &value) && value != name) {
        entry->second.replace = true;
        entry->second.value = value.ToStdWstring();
      }
    }
    return entry->second;
  }

 private:
  QvaCore::CDom* dom_;
  bool windows_;
  std::unordered_map<std::wstring, Answer> answers_;
};

// Expands the placeholders of one piece step by step, with the traces of each step: for each
// placeholder from left to right, every occurrence of its text in the piece as expanded so far
// is replaced. False (and `expanded` untouched) when none was replaced.
bool expand_piece_traced(QvaCore::CDom* dom, std::wstring_view piece, std::wstring* expanded) {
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
                   qvam::utf8_of_wx(name).c_str());
    }
    wxString value;
    if (!dom->EnvGet(name, &value)) continue;
    if (value == name) continue;
    if (!changed) expanded->assign(piece.data(), piece.size());
    replace_all(expanded, placeholder, value.ToStdWstring());
    changed = true;
    EXPAND_TRACE("current expand path: %s", utf8(*expanded).c_str());
  }
  return changed;
}

enum class Piece { kUnchanged, kChanged, kStepByStep };

// The same expansion in one pass, each placeholder replaced where it stands, where that gives
// what the steps give: when no value holds '$' or '{' (so that no placeholder text appears
// that the piece did not have) and no placeholder's name holds "${" (so that every occurrence
// of a placeholder's text is a placeholder of its own). Otherwise kStepByStep, with nothing done.
Piece expand_piece_at_once(Environment& environment, std::wstring_view piece,
                           std::wstring* expanded) {
  size_t done = 0;  // piece[0, done) is in `expanded`
  for (size_t open = piece.find(L"${"); open != piece.npos;) {
    const size_t name_begin = open + 2;
    const size_t close = piece.find(L'}', name_begin);
    if (close == piece.npos) break;  // no placeholder from here on
    const std::wstring_view name = piece.substr(name_begin, close - name_begin);
    if (name.empty() || !PlaceholderMatcher::printable(name)) {
      // Not a placeholder; one may begin inside it, as the matcher goes on after the "${".
      open = piece.find(L"${", open + 1);
      continue;
    }
    if (name.find(L"${") != name.npos) return Piece::kStepByStep;
    const Environment::Answer& answer = environment.get(name);
    if (answer.replace) {
      if (answer.value.find_first_of(L"${") != std::wstring::npos) return Piece::kStepByStep;
      if (done == 0) {
        expanded->clear();
        expanded->reserve(piece.size() + answer.value.size());
      }
      expanded->append(piece.data() + done, open - done);
      expanded->append(answer.value);
      done = close + 1;
    }
    open = piece.find(L"${", close + 1);
  }
  if (done == 0) return Piece::kUnchanged;
  expanded->append(piece.data() + done, piece.size() - done);
  return Piece::kChanged;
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

// Wide texts in ascending order of their code points, also where wchar_t holds UTF-16 (whose
// surrogates sort below U+E000 as units but above U+FFFF as code points).
struct CodePointOrder {
  static uint32_t rank(wchar_t w) {
    auto c = static_cast<uint32_t>(w);
    if constexpr (sizeof(wchar_t) == 2) {
      c &= 0xFFFF;
      if (c >= 0xD800) c = c >= 0xE000 ? c - 0x800 : c + 0x2000;
    }
    return c;
  }
  bool operator()(const std::wstring& a, const std::wstring& b) const {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i)
      if (a[i] != b[i]) return rank(a[i]) < rank(b[i]);
    return a.size() < b.size();
  }
};

using Replacements = std::map<std::wstring, std::wstring, CodePointOrder>;

// The pieces that changed, as an automaton that finds all of them in one pass over a text
// (Aho-Corasick over wide characters).
class PieceFinder {
 public:
  explicit PieceFinder(const Replacements& replacements) {
    nodes_.push_back(Node{});
    for (const auto& entry : replacements) add(entry.first);
    link();
  }

  // Whether the pieces occur in `text` only as its comma-separated pieces of their own.
  bool only_whole(std::wstring_view text) const { return scan(text, true); }
  // Whether no piece occurs in `text` at all.
  bool absent(std::wstring_view text) const { return scan(text, false); }

 private:
  static constexpr uint32_t kRoot = 0;
  static constexpr int32_t kNone = -1;
  struct Node {
    uint32_t fail = kRoot;
    uint32_t depth = 0;
    int32_t out = kNone;       // the longest piece that ends here, as a node (itself if a piece)
    int32_t out_next = kNone;  // for a piece: the next shorter piece that ends with it
  };

  static uint64_t edge(uint32_t node, wchar_t c) {
    return (uint64_t{node} << 32) | static_cast<uint32_t>(c);
  }
  int32_t next(uint32_t node, wchar_t c) const {
    const auto it = edges_.find(edge(node, c));
    return it == edges_.end() ? kNone : static_cast<int32_t>(it->second);
  }

  void add(const std::wstring& piece) {
    uint32_t node = kRoot;
    for (const wchar_t c : piece) {
      const auto [it, made] = edges_.try_emplace(edge(node, c), 0);
      if (made) {
        it->second = static_cast<uint32_t>(nodes_.size());
        Node child;
        child.depth = nodes_[node].depth + 1;
        nodes_.push_back(child);
        order_.push_back({node, c, it->second});
      }
      node = it->second;
    }
    nodes_[node].out = static_cast<int32_t>(node);
  }

  // Failure links in order of depth, so that a node's parent and all shorter suffixes are done.
  void link() {
    std::stable_sort(order_.begin(), order_.end(), [this](const Edge& a, const Edge& b) {
      return nodes_[a.child].depth < nodes_[b.child].depth;
    });
    for (const Edge& e : order_) {
      Node& child = nodes_[e.child];
      if (e.parent != kRoot) {
        uint32_t f = nodes_[e.parent].fail;
        int32_t to = next(f, e.c);
        while (to == kNone && f != kRoot) {
          f = nodes_[f].fail;
          to = next(f, e.c);
        }
        child.fail = to == kNone ? kRoot : static_cast<uint32_t>(to);
      }
      const int32_t suffix_out = nodes_[child.fail].out;
      if (child.out == kNone) {
        child.out = suffix_out;
      } else {
        child.out_next = suffix_out;
      }
    }
  }

  bool scan(std::wstring_view text, bool whole_allowed) const {
    uint32_t node = kRoot;
    size_t piece_begin = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      const wchar_t c = text[i];
      if (c == L',') {  // no piece holds one
        node = kRoot;
        piece_begin = i + 1;
        continue;
      }
      int32_t to = next(node, c);
      while (to == kNone && node != kRoot) {
        node = nodes_[node].fail;
        to = next(node, c);
      }
      node = to == kNone ? kRoot : static_cast<uint32_t>(to);
      const int32_t found = nodes_[node].out;
      if (found == kNone) continue;
      if (!whole_allowed) return false;
      const Node& piece = nodes_[found];
      const bool whole =
          i + 1 - piece.depth == piece_begin && (i + 1 == text.size() || text[i + 1] == L',');
      if (!whole || piece.out_next != kNone) return false;
    }
    return true;
  }

  struct Edge {
    uint32_t parent;
    wchar_t c;
    uint32_t child;
  };
  std::vector<Node> nodes_;
  std::unordered_map<uint64_t, uint32_t> edges_;
  std::vector<Edge> order_;
};

// Up to this many changed pieces, the text is replaced piece by piece over its whole length.
constexpr size_t kFewReplacements = 8;

// The text with each changed piece replaced by its expansion: in ascending order of the piece,
// every occurrence of it in the whole text as the earlier replacements left it. Where the pieces
// occur in the text only as pieces of their own and not at all in the expansions, that is the
// same as replacing each piece where it stands, in one pass; otherwise it is done step by step.
std::wstring replace_pieces(const std::wstring& text, const Replacements& replacements) {
  if (replacements.size() > kFewReplacements) {
    const PieceFinder finder(replacements);
    bool at_once = finder.only_whole(text);
    for (auto it = replacements.begin(); at_once && it != replacements.end(); ++it)
      at_once = finder.absent(it->second);
    if (at_once) {
      std::unordered_map<std::wstring_view, const std::wstring*> expansion;
      expansion.reserve(replacements.size());
      for (const auto& [from, to] : replacements) expansion.emplace(from, &to);
      std::wstring out;
      out.reserve(text.size() + text.size() / 2);
      for (size_t at = 0;;) {
        const size_t comma = std::min(text.find(L',', at), text.size());
        const std::wstring_view piece(text.data() + at, comma - at);
        const auto it = expansion.find(piece);
        if (it == expansion.end()) {
          out.append(piece);
        } else {
          out.append(*it->second);
        }
        if (comma == text.size()) break;
        out.push_back(L',');
        at = comma + 1;
      }
      return out;
    }
  }
  std::wstring out = text;
  for (const auto& [from, to] : replacements) replace_all(&out, from, to);
  return out;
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
  std::optional<Environment> environment;  // made on the first placeholder
  for (QvaCore::XMLObject* object : list->Children()) {
    auto* element = dynamic_cast<QvaCore::CIdNameItemsObject*>(object);
    if (element == nullptr) continue;
    const bool tracing = QvaCore::LogTraceIsEnabled(L"AM");
    if (tracing) EXPAND_TRACE("original paths: %s", qvam::utf8_of_wx(element->m_items).c_str());
    // Without a placeholder no piece changes; the pieces are walked all the same for their
    // traces when tracing is on.
    if (element->m_items.find(wxT("${")) == wxString::npos && !tracing) continue;
    const std::wstring items = element->m_items.ToStdWstring();
    Replacements replacements;  // ordered by the unexpanded piece
    for_each_piece(items, [&](std::wstring_view piece) {
      std::wstring expanded;
      // Traced, each step is shown as it is taken.
      Piece result = Piece::kStepByStep;
      if (tracing) {
        EXPAND_TRACE("current path: %s", utf8(piece).c_str());
      } else {
        if (!environment) environment.emplace(dom);
        result = expand_piece_at_once(*environment, piece, &expanded);
      }
      if (result == Piece::kStepByStep)
        result = expand_piece_traced(dom, piece, &expanded) ? Piece::kChanged : Piece::kUnchanged;
      // The first entry of a piece stays.
      if (result == Piece::kChanged) replacements.emplace(piece, std::move(expanded));
    });
    if (replacements.empty()) continue;
    if (tracing) {
      EXPAND_TRACE("before replacing environment variables: %s",
                   qvam::utf8_of_wx(element->m_items).c_str());
    }
    element->m_items = wxString(replace_pieces(items, replacements));
    element->SetAttributeNull(&element->m_items, false);
    if (tracing) {
      EXPAND_TRACE("after replacing environment variables: %s",
                   qvam::utf8_of_wx(element->m_items).c_str());
    }
  }
}

void register_config_push_entries(lua_State* L) {
  lua_pushcfunction(L, set_global_config);
  lua_setfield(L, -2, "set_global_config");
  lua_pushcfunction(L, set_config);
  lua_setfield(L, -2, "set_config");
}

}  // namespace qvsp
