#include "config_push.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <random>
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

// The changed pieces and their expansions; the first expansion of a piece stays.
using Replacements = std::unordered_map<std::wstring, std::wstring>;

// Polynomial hashes modulo 2^61 - 1 of the stretches of a text, with a base drawn once per
// process, so that a text cannot be made to collide on purpose.
class StretchHashes {
 public:
  static uint64_t base() {
    static const uint64_t value = [] {
      std::random_device device;
      return (((uint64_t{device()} << 32) | device()) % (kModulus - 1000)) + 500;
    }();
    return value;
  }
  static uint64_t multiply(uint64_t a, uint64_t b) {
    const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
    const uint64_t sum =
        static_cast<uint64_t>(product & kModulus) + static_cast<uint64_t>(product >> 61);
    return sum >= kModulus ? sum - kModulus : sum;
  }
  static uint64_t add(uint64_t a, uint64_t b) {
    const uint64_t sum = a + b;
    return sum >= kModulus ? sum - kModulus : sum;
  }
  static uint64_t unit(wchar_t c) { return static_cast<uint32_t>(c) + 1; }

  static uint64_t of(std::wstring_view text) {
    uint64_t h = 0;
    for (const wchar_t c : text) h = add(multiply(h, base()), unit(c));
    return h;
  }

  explicit StretchHashes(std::wstring_view text)
      : prefix_(text.size() + 1), power_(text.size() + 1) {
    power_[0] = 1;
    for (size_t i = 0; i < text.size(); ++i) {
      prefix_[i + 1] = add(multiply(prefix_[i], base()), unit(text[i]));
      power_[i + 1] = multiply(power_[i], base());
    }
  }
  // The hash of text[at, at + length), equal to of() of that stretch.
  uint64_t of(size_t at, size_t length) const {
    return add(prefix_[at + length], kModulus - multiply(prefix_[at], power_[length]));
  }

 private:
  static constexpr uint64_t kModulus = (uint64_t{1} << 61) - 1;
  std::vector<uint64_t> prefix_, power_;
};

// The changed pieces, found through their first "${": every piece holds one (it had a
// placeholder), so an occurrence of a piece in a text puts that "${" on one of the text's. The
// pieces are grouped by the offset of their first "${" and their length, and each "${" of a text
// is tried with each group by the hash of the stretch that the group's pieces would cover there.
// Quick where the pieces are few groups, as those of one list usually are.
class AnchoredPieceFinder {
 public:
  explicit AnchoredPieceFinder(const Replacements& replacements) {
    for (const auto& entry : replacements) {
      const std::wstring& piece = entry.first;
      auto& group = groups_[{piece.find(L"${"), piece.size()}];
      // Two pieces of one hash: the finder cannot tell them apart (and says so).
      if (!group.try_emplace(StretchHashes::of(piece), &piece).second) usable_ = false;
    }
  }

  // Whether the finder answers at all; false when two pieces share a hash.
  bool usable() const { return usable_; }
  size_t groups() const { return groups_.size(); }
  // The number of "${" in `text`.
  static size_t anchors(std::wstring_view text) {
    size_t n = 0;
    for (size_t at = text.find(L"${"); at != text.npos; at = text.find(L"${", at + 2)) ++n;
    return n;
  }

  bool only_whole(std::wstring_view text) const { return scan(text, true); }
  bool absent(std::wstring_view text) const { return scan(text, false); }

 private:
  bool scan(std::wstring_view text, bool whole_allowed) const {
    size_t anchor = text.find(L"${");
    if (anchor == text.npos) return true;
    const StretchHashes hashes(text);
    for (; anchor != text.npos; anchor = text.find(L"${", anchor + 1)) {
      for (const auto& [shape, pieces] : groups_) {
        const auto [before, length] = shape;
        if (anchor < before || anchor - before + length > text.size()) continue;
        const size_t at = anchor - before;
        const auto it = pieces.find(hashes.of(at, length));
        if (it == pieces.end() || text.compare(at, length, *it->second) != 0) continue;
        const bool whole = (at == 0 || text[at - 1] == L',') &&
                           (at + length == text.size() || text[at + length] == L',');
        if (!whole_allowed || !whole) return false;
      }
    }
    return true;
  }

  struct ShapeHash {
    size_t operator()(const std::pair<size_t, size_t>& shape) const {
      return std::hash<size_t>()(shape.first * 1000003u + shape.second);
    }
  };
  std::unordered_map<std::pair<size_t, size_t>, std::unordered_map<uint64_t, const std::wstring*>,
                     ShapeHash>
      groups_;
  bool usable_ = true;
};

// The pieces that changed, as an automaton that finds all of them in one pass over a text
// (Aho-Corasick over wide characters).
class PieceFinder {
 public:
  explicit PieceFinder(const Replacements& replacements) {
    nodes_.push_back(Node{});
    for (const auto& entry : replacements) add(entry.first);  // in any order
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
// The anchored finder is used while it tries at most this many stretches per character.
constexpr size_t kAnchoredTriesPerCharacter = 8;

// Whether each changed piece occurs in the text only as a piece of its own, and in no expansion.
template <typename Finder>
bool pieces_only_whole(const Finder& finder, const std::wstring& text,
                       const Replacements& replacements) {
  if (!finder.only_whole(text)) return false;
  for (const auto& entry : replacements)
    if (!finder.absent(entry.second)) return false;
  return true;
}

// The text with each changed piece replaced by its expansion: in ascending order of the piece,
// every occurrence of it in the whole text as the earlier replacements left it. Where the pieces
// occur in the text only as pieces of their own and not at all in the expansions, that is the
// same as replacing each piece where it stands, in one pass (no replacement can then make or
// spoil an occurrence of a later one); otherwise it is done step by step.
std::wstring replace_pieces(const std::wstring& text, const Replacements& replacements) {
  if (replacements.size() > kFewReplacements) {
    bool at_once;
    const AnchoredPieceFinder anchored(replacements);
    size_t anchors = AnchoredPieceFinder::anchors(text);
    size_t characters = text.size();
    for (const auto& entry : replacements) {
      anchors += AnchoredPieceFinder::anchors(entry.second);
      characters += entry.second.size();
    }
    if (anchored.usable() &&
        anchored.groups() * anchors <= kAnchoredTriesPerCharacter * characters) {
      at_once = pieces_only_whole(anchored, text, replacements);
    } else {
      at_once = pieces_only_whole(PieceFinder(replacements), text, replacements);
    }
    if (at_once) {
      std::wstring out;
      out.reserve(text.size() + text.size() / 2);
      for (size_t at = 0;;) {
        const size_t comma = std::min(text.find(L',', at), text.size());
        const std::wstring piece(text, at, comma - at);
        const auto it = replacements.find(piece);
        out.append(it == replacements.end() ? piece : it->second);
        if (comma == text.size()) break;
        out.push_back(L',');
        at = comma + 1;
      }
      return out;
    }
  }
  std::vector<const Replacements::value_type*> ordered;
  ordered.reserve(replacements.size());
  for (const auto& entry : replacements) ordered.push_back(&entry);
  std::sort(ordered.begin(), ordered.end(),
            [](const auto* a, const auto* b) { return CodePointOrder()(a->first, b->first); });
  std::wstring out = text;
  for (const auto* entry : ordered) replace_all(&out, entry->first, entry->second);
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
    Replacements replacements;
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
      if (result == Piece::kChanged)
        replacements.try_emplace(std::wstring(piece), std::move(expanded));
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
