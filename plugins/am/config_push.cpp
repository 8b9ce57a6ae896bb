#include "config_push.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "SLB3/dom.h"
#include "amInterface.h"
#include "config/vm_config.h"
#include "lua_support.h"
#include "qvacore/dom.h"
#include "qvacore/trace.h"
#include "qvacore/xmlobject.h"
#include "qvam/utf8.h"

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
  bool find(std::string_view text, size_t from, Match* match) const {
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

  static bool printable(std::string_view name) {
    // Bytes of UTF-8: those of characters above U+007F are all above 0x7F themselves.
    for (const char byte : name) {
      const auto c = static_cast<unsigned char>(byte);
      if (c < 0x20 || c == 0x7f) return false;
    }
    return true;
  }

 private:
  const std::string_view opening_ = "${";
  const char closing_ = '}';
};

// Prepared once per process, on first use (thread-safe static initialisation).
const PlaceholderMatcher& placeholder_matcher() {
  static const PlaceholderMatcher matcher;
  return matcher;
}

// A text of UTF-8 bytes as a wxString; the bytes came from one.
wxString wx(std::string_view utf8) { return wxString::FromUTF8Unchecked(utf8.data(), utf8.size()); }

#if wxUSE_UNICODE_UTF8
// The std::string in which a wxString keeps its UTF-8 bytes (a private member that no public
// member hands out; taken through the explicit instantiation below, which is allowed to name
// it), so that a text written elsewhere can take a string's place without a copy. Only for a
// string just made, which the position cache does not know yet; a wxString's swap, which tells
// the cache, then moves it into place. The bytes must be UTF-8.
std::string& bytes_of(wxString& text);
template <wxStringImpl wxString::*Bytes>
struct BytesOf {
  friend std::string& bytes_of(wxString& text) { return text.*Bytes; }
};
template struct BytesOf<&wxString::m_impl>;

// The UTF-8 bytes a wxString holds, read in place.
std::string_view utf8_bytes(const wxString& text, std::string* /*unused*/) {
  return std::string_view(text.wx_str(), text.utf8_length());
}

// Sets `text` to the UTF-8 bytes `utf8`, which came from wxStrings: they become the bytes of a
// new string, which then takes the text's place (FromUTF8Unchecked would check them once more,
// an assertion; a wxUTF8StringBufferLength sets the bytes without telling the position cache,
// which kept the length of the text emptied before, 0).
void assign_utf8(wxString* text, std::string&& utf8) {
  wxString written;
  bytes_of(written).swap(utf8);
  text->swap(written);
}
#else
// The UTF-8 form of a wxString of wide characters into `out`, as utf8_of_wx gives it (empty for a
// text that has none): its length counted first, then written into a string of that size.
std::string_view utf8_bytes(const wxString& text, std::string* out) {
  const wxStringCharType* wide = text.wx_str();
  const size_t length = text.length();
  constexpr bool kUtf16 = sizeof(wchar_t) == 2;
  auto unit = [](wchar_t w) {
    return kUtf16 ? uint32_t{static_cast<uint16_t>(w)} : static_cast<uint32_t>(w);
  };
  size_t bytes = 0;
  for (size_t i = 0; i < length; ++i) {
    const uint32_t c = unit(wide[i]);
    if (c < 0x80) {
      ++bytes;
    } else if (c < 0x800) {
      bytes += 2;
    } else if (c < 0xD800 || (c > 0xDFFF && c < 0x10000)) {
      bytes += 3;
    } else if (kUtf16 && c < 0xDC00 && i + 1 < length && unit(wide[i + 1]) >= 0xDC00 &&
               unit(wide[i + 1]) <= 0xDFFF) {
      bytes += 4;
      ++i;
    } else if (!kUtf16 && c >= 0x10000 && c <= 0x10FFFF) {
      bytes += 4;
    } else {
      out->clear();  // a surrogate of its own or a value above U+10FFFF: no UTF-8 form
      return *out;
    }
  }
  out->resize(bytes);
  char* p = out->data();
  for (size_t i = 0; i < length; ++i) {
    uint32_t c = unit(wide[i]);
    if (c < 0x80) {
      *p++ = static_cast<char>(c);
      continue;
    }
    if (kUtf16 && c >= 0xD800 && c <= 0xDBFF) {  // a pair, checked above
      c = 0x10000 + ((c - 0xD800) << 10) + (unit(wide[i + 1]) - 0xDC00);
      ++i;
    }
    if (c < 0x800) {
      *p++ = static_cast<char>(0xC0 | (c >> 6));
    } else {
      if (c < 0x10000) {
        *p++ = static_cast<char>(0xE0 | (c >> 12));
      } else {
        *p++ = static_cast<char>(0xF0 | (c >> 18));
        *p++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      }
      *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    }
    *p++ = static_cast<char>(0x80 | (c & 0x3F));
  }
  return *out;
}

// Sets `text` to the UTF-8 bytes `utf8`, which came from wxStrings, decoded straight into the
// string's own buffer (no more wide units than bytes); bytes that were no UTF-8 after all would
// take FromUTF8Unchecked's road as before.
void assign_utf8(wxString* text, std::string&& utf8) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(utf8.data());
  const size_t length = utf8.size();
  size_t units = 0;
  text->clear();  // the buffer starts as a copy of the text
  {
    wxStringBufferLength buffer(*text, length + 1);
    wxStringCharType* out = buffer;
    for (size_t i = 0; i < length;) {
      if (bytes[i] < 0x80) {
        out[units++] = static_cast<wxStringCharType>(bytes[i++]);
        continue;
      }
      const size_t sequence = qvam::utf8_sequence(bytes + i, length - i);
      if (sequence == 0) {
        units = length + 1;  // not UTF-8
        break;
      }
      const char32_t c = qvam::utf8_code_point(bytes + i, sequence);
      i += sequence;
      if (sizeof(wchar_t) == 2 && c >= 0x10000) {
        out[units++] = static_cast<wxStringCharType>(0xD800 + ((c - 0x10000) >> 10));
        out[units++] = static_cast<wxStringCharType>(0xDC00 + ((c - 0x10000) & 0x3FF));
      } else {
        out[units++] = static_cast<wxStringCharType>(c);
      }
    }
    buffer.SetLength(units > length ? 0 : units);
  }
  if (units > length) *text = wx(utf8);
}
#endif

// Replaces every occurrence of `from` (not empty) in `text` by `to`, left to right, each search
// going on after the occurrence replaced.
void replace_all(std::string* text, std::string_view from, std::string_view to) {
  const std::string_view in = *text;
  size_t at = in.find(from);
  if (at == in.npos) return;
  std::string out;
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
    bool plain = false;    // replaced by a value that is not empty and holds no '$' or '{'
    std::string value;
  };
  // The answer for the name written in a placeholder (upper-cased first for a Windows system).
  const Answer& get(std::string_view written) {
    // The last few names asked for first: a list holds few names, over and over.
    for (const auto& [name, answer] : recent_)
      if (name == written) return *answer;
    auto found = answers_.find(written);
    if (found == answers_.end()) found = look_up(written);
    recent_[next_recent_] = {found->first, &found->second};
    next_recent_ = (next_recent_ + 1) % kRecent;
    return found->second;
  }

 private:
  using Answers = std::unordered_map<std::string_view, Answer>;

  // Asks the agent and keeps the answer.
  Answers::iterator look_up(std::string_view written) {
    const std::string& kept = names_.emplace_back(written);
    const auto made = answers_.try_emplace(kept).first;
    Answer& answer = made->second;
    wxString name = wx(kept);
    if (windows_) name.MakeUpper();
    wxString value;
    if (dom_->EnvGet(name, &value) && value != name) {
      answer.replace = true;
      answer.value = qvam::utf8_of_wx(value);
      answer.plain = !answer.value.empty() && answer.value.find_first_of("${") == std::string::npos;
    }
    return made;
  }

  static constexpr size_t kRecent = 4;
  QvaCore::CDom* dom_;
  bool windows_;
  std::deque<std::string> names_;  // the keys of answers_, which never move
  Answers answers_;
  // Views of names_ (empty when not used yet) and their answers, which never move.
  std::pair<std::string_view, const Answer*> recent_[kRecent] = {};
  size_t next_recent_ = 0;
};

// Expands the placeholders of one piece step by step, with the traces of each step: for each
// placeholder from left to right, every occurrence of its text in the piece as expanded so far
// is replaced. False (and `expanded` untouched) when none was replaced.
bool expand_piece_traced(QvaCore::CDom* dom, std::string_view piece, std::string* expanded) {
  const PlaceholderMatcher& matcher = placeholder_matcher();
  bool changed = false;
  PlaceholderMatcher::Match match;
  for (size_t rest = 0; matcher.find(piece, rest, &match); rest = match.end) {
    // The placeholder as it stands is "${" + name + "}", before any change of case.
    const std::string_view placeholder = piece.substr(match.begin, match.end - match.begin);
    wxString name = wx(piece.substr(match.name_begin, match.name_end - match.name_begin));
    if (dom->IsProtectingWindows()) {
      name.MakeUpper();
      EXPAND_TRACE("environment variable: %s, upper variable name: %s",
                   std::string(placeholder).c_str(), qvam::utf8_of_wx(name).c_str());
    }
    wxString value;
    if (!dom->EnvGet(name, &value)) continue;
    if (value == name) continue;
    if (!changed) expanded->assign(piece.data(), piece.size());
    replace_all(expanded, placeholder, qvam::utf8_of_wx(value));
    changed = true;
    EXPAND_TRACE("current expand path: %s", expanded->c_str());
  }
  return changed;
}

enum class Piece { kUnchanged, kChanged, kStepByStep };

// The same expansion in one pass, each placeholder replaced where it stands, where that gives
// what the steps give: when every value is not empty and holds no '$' or '{' (so that no
// placeholder text appears that the piece did not have, neither in a value nor where a '$' and
// a '{' of the piece meet) and no placeholder's name holds "${" (so that every occurrence of a
// placeholder's text is a placeholder of its own). Otherwise kStepByStep, with nothing done.
Piece expand_piece_at_once(Environment& environment, std::string_view piece,
                           std::string* expanded) {
  size_t done = 0;  // piece[0, done) is in `expanded`
  for (size_t open = piece.find("${"); open != piece.npos;) {
    const size_t name_begin = open + 2;
    const size_t close = piece.find('}', name_begin);
    if (close == piece.npos) break;  // no placeholder from here on
    const std::string_view name = piece.substr(name_begin, close - name_begin);
    if (name.empty() || !PlaceholderMatcher::printable(name)) {
      // Not a placeholder; one may begin inside it, as the matcher goes on after the "${".
      open = piece.find("${", open + 1);
      continue;
    }
    if (name.find("${") != name.npos) return Piece::kStepByStep;
    const Environment::Answer& answer = environment.get(name);
    if (answer.replace) {
      if (!answer.plain) return Piece::kStepByStep;
      if (done == 0) expanded->clear();
      expanded->append(piece.data() + done, open - done);
      expanded->append(answer.value);
      done = close + 1;
    }
    open = piece.find("${", close + 1);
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
void for_each_piece(std::string_view text, Each each) {
  const size_t last = text.find_last_not_of(',');
  const size_t end = last == text.npos ? 0 : last + 1;  // after the last such character
  for (size_t at = 0; at < end || (at == 0 && !text.empty());) {
    const size_t comma = std::min(text.find(',', at), text.size());
    each(text.substr(at, comma - at));
    if (comma == text.size()) break;
    at = comma + 1;
  }
}

// Calls `each` with those pieces (as for_each_piece gives them) that hold a "${", from one "${"
// to the next: the others cannot change, and they are passed over with the text between.
// `first` is the first "${" of the text.
template <typename Each>
void for_each_piece_with_opening(std::string_view text, size_t first, Each each) {
  for (size_t open = first; open != text.npos;) {
    // The comma before it, if any, is at or after the end of the piece before.
    const size_t comma = text.rfind(',', open);
    const size_t begin = comma == text.npos ? 0 : comma + 1;
    const size_t end = std::min(text.find(',', open), text.size());
    each(text.substr(begin, end - begin));
    open = end == text.size() ? text.npos : text.find("${", end + 1);
  }
}

// The changed pieces of an items text and their expansions, from which the text with each
// piece replaced where it stands is written in one go. A piece that occurs more than once is
// there as often, each time with the same expansion (every occurrence of a piece expands alike).
struct Expansions {
  struct Changed {  // offsets of 32 bits: the texts are shorter than 4 GiB (see too_large)
    uint32_t piece_begin, piece_length;  // in `items`
    uint32_t begin, length;              // of its expansion in `values`
  };
  std::string_view items;
  std::string values;            // the expansions, one after the other
  std::vector<Changed> changed;  // in order of appearance
  size_t size = 0;               // of the text with the pieces replaced where they stand
  bool too_large = false;        // a text of 4 GiB or more: nothing kept

  // Empty, for the pieces of `text`.
  void reset(std::string_view text) {
    items = text;
    values.clear();
    changed.clear();
    size = 0;
    too_large = false;
  }

  // The next piece of `items`, after the pieces given before.
  void add(std::string_view piece, bool is_changed, const std::string& expansion) {
    if (too_large || !is_changed) return;
    const size_t begin = static_cast<size_t>(piece.data() - items.data());
    if (begin + piece.size() > UINT32_MAX || values.size() + expansion.size() > UINT32_MAX) {
      too_large = true;
      return;
    }
    if (changed.empty()) size = items.size();
    size = size - piece.size() + expansion.size();
    changed.push_back(Changed{static_cast<uint32_t>(begin), static_cast<uint32_t>(piece.size()),
                              static_cast<uint32_t>(values.size()),
                              static_cast<uint32_t>(expansion.size())});
    values += expansion;
  }

  // The text with each changed piece replaced where it stands, appended to `out`.
  void append_to(std::string* out) const {
    size_t done = 0;  // items[0, done) is written
    for (const Changed& entry : changed) {
      out->append(items.data() + done, entry.piece_begin - done);
      out->append(values.data() + entry.begin, entry.length);
      done = entry.piece_begin + entry.piece_length;
    }
    out->append(items.data() + done, items.size() - done);
  }

  std::string_view piece(const Changed& entry) const {
    return items.substr(entry.piece_begin, entry.piece_length);
  }
  std::string_view expansion(const Changed& entry) const {
    return std::string_view(values).substr(entry.begin, entry.length);
  }
};

// A set of texts (views of texts that outlive it) of a size known beforehand, in one array with
// open addressing, so that a look-up touches one place of memory.
class FlatPieceSet {
 public:
  explicit FlatPieceSet(size_t count) {
    size_t capacity = 16;
    while (capacity < 2 * count) capacity *= 2;
    slots_.resize(capacity);
    mask_ = capacity - 1;
  }
  void insert(std::string_view piece) {
    const size_t hash = std::hash<std::string_view>()(piece);
    for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (slot.piece.data() == nullptr) {
        slot = Slot{hash, piece};
        return;
      }
      if (slot.hash == hash && slot.piece == piece) return;
    }
  }
  bool contains(std::string_view text) const {
    const size_t hash = std::hash<std::string_view>()(text);
    for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.piece.data() == nullptr) return false;
      if (slot.hash == hash && slot.piece == text) return true;
    }
  }

 private:
  struct Slot {
    size_t hash = 0;
    std::string_view piece;  // data() null: free
  };
  std::vector<Slot> slots_;
  size_t mask_ = 0;
};

// The changed pieces, found through their first "${": every piece holds one (it had a
// placeholder), so an occurrence of a piece in a text puts that "${" on one of the text's. The
// pieces are grouped by the offset of their first "${" and their length, and each "${" of a text
// is tried with each group by the stretch that the group's pieces would cover there. Quick where
// the pieces take few shapes, as those of one list usually do. A stretch that is a whole piece of
// the text, or holds a comma, needs no look-up: it is allowed, or no piece. The others are looked
// up in a bit set of the pieces' hashes first, and only then in the set of the pieces (made on
// the first such look-up), which is as large as the list and would mostly miss the cache.
class AnchoredPieceFinder {
 public:
  explicit AnchoredPieceFinder(const Expansions& expansions) : expansions_(expansions) {
    for (const auto& entry : expansions.changed)
      ++groups_[group_of(expansions.piece(entry), true)].count;
    for (Group& group : groups_) {
      size_t bits = 64;
      while (bits < 16 * group.count) bits *= 2;
      group.filter.assign(bits / 64, 0);
      group.filter_mask = bits - 1;
    }
    for (const auto& entry : expansions.changed) {
      const std::string_view piece = expansions.piece(entry);
      Group& group = groups_[group_of(piece, false)];
      const size_t bit = hash(piece) & group.filter_mask;
      group.filter[bit / 64] |= uint64_t{1} << (bit % 64);
    }
  }

  // The characters looked at per "${" of a text, at most.
  size_t cost() const { return cost_; }
  static size_t anchors(std::string_view text) {
    size_t n = 0;
    for (size_t at = text.find("${"); at != text.npos; at = text.find("${", at + 2)) ++n;
    return n;
  }

  bool only_whole(std::string_view text) { return scan(text, true); }
  bool absent(std::string_view text) { return scan(text, false); }

 private:
  struct Shape {
    size_t before, length;  // the offset of the first "${", the length
    bool operator==(const Shape& other) const {
      return before == other.before && length == other.length;
    }
  };
  struct Group {
    Shape shape;
    std::vector<uint64_t> filter;  // a bit per hash value, of 16 or more per piece
    size_t filter_mask;
    size_t count;  // of pieces (a piece that occurs more than once counts as often)
    std::optional<FlatPieceSet> pieces;
  };

  static size_t hash(std::string_view text) { return std::hash<std::string_view>()(text); }

  // The group of the shape of `piece`, made when `make` is set.
  size_t group_of(std::string_view piece, bool make) {
    const Shape shape{piece.find("${"), piece.size()};
    if (last_ < groups_.size() && groups_[last_].shape == shape) return last_;
    const auto it = group_index_.find({shape.before, shape.length});
    if (it != group_index_.end()) return last_ = it->second;
    if (!make) return groups_.size();  // not reached: every piece's shape has a group
    groups_.push_back(Group{shape, {}, 0, 0, {}});
    cost_ += piece.size();
    group_index_.emplace(std::make_pair(shape.before, shape.length), groups_.size() - 1);
    return last_ = groups_.size() - 1;
  }

  struct PairHash {
    size_t operator()(const std::pair<size_t, size_t>& p) const {
      return std::hash<size_t>()(p.first) * 31 + std::hash<size_t>()(p.second);
    }
  };
  std::unordered_map<std::pair<size_t, size_t>, size_t, PairHash> group_index_;
  size_t last_ = 0;  // the group of the last piece asked for

  bool is_piece(size_t g, std::string_view stretch) {
    Group& group = groups_[g];
    const size_t bit = hash(stretch) & group.filter_mask;
    if (!(group.filter[bit / 64] & (uint64_t{1} << (bit % 64)))) return false;
    if (!group.pieces) {
      group.pieces.emplace(group.count);
      for (const auto& entry : expansions_.changed)
        if (group_of(expansions_.piece(entry), false) == g)
          group.pieces->insert(expansions_.piece(entry));
    }
    return group.pieces->contains(stretch);
  }

  bool scan(std::string_view text, bool whole_allowed) {
    size_t piece_begin = 0, piece_end = 0;  // of the text's piece around the anchor
    for (size_t anchor = text.find("${"); anchor != text.npos;
         anchor = text.find("${", anchor + 1)) {
      if (anchor >= piece_end) {
        const size_t comma = text.rfind(',', anchor);
        piece_begin = comma == text.npos ? 0 : comma + 1;
        piece_end = std::min(text.find(',', anchor), text.size());
      }
      for (size_t g = 0; g < groups_.size(); ++g) {
        const auto [before, length] = groups_[g].shape;
        if (anchor < piece_begin + before || anchor - before + length > piece_end) continue;
        const size_t at = anchor - before;
        if (whole_allowed && at == piece_begin && length == piece_end - piece_begin) continue;
        if (is_piece(g, text.substr(at, length))) return false;
      }
    }
    return true;
  }

  const Expansions& expansions_;
  std::vector<Group> groups_;
  size_t cost_ = 0;
};

// The pieces that changed, as an automaton that finds all of them in one pass over a text
// (Aho-Corasick over wide characters).
class PieceFinder {
 public:
  explicit PieceFinder(const Expansions& expansions) {
    nodes_.push_back(Node{});
    for (const auto& entry : expansions.changed) add(expansions.piece(entry));  // in any order
    link();
  }

  // Whether the pieces occur in `text` only as its comma-separated pieces of their own.
  bool only_whole(std::string_view text) const { return scan(text, true); }
  // Whether no piece occurs in `text` at all.
  bool absent(std::string_view text) const { return scan(text, false); }

 private:
  static constexpr uint32_t kRoot = 0;
  static constexpr int32_t kNone = -1;
  struct Node {
    uint32_t fail = kRoot;
    uint32_t depth = 0;
    int32_t out = kNone;       // the longest piece that ends here, as a node (itself if a piece)
    int32_t out_next = kNone;  // for a piece: the next shorter piece that ends with it
  };

  static uint64_t edge(uint32_t node, char c) {
    return (uint64_t{node} << 32) | static_cast<uint32_t>(c);
  }
  int32_t next(uint32_t node, char c) const {
    const auto it = edges_.find(edge(node, c));
    return it == edges_.end() ? kNone : static_cast<int32_t>(it->second);
  }

  void add(std::string_view piece) {
    uint32_t node = kRoot;
    for (const char c : piece) {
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

  bool scan(std::string_view text, bool whole_allowed) const {
    uint32_t node = kRoot;
    size_t piece_begin = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      if (c == ',') {  // no piece holds one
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
          i + 1 - piece.depth == piece_begin && (i + 1 == text.size() || text[i + 1] == ',');
      if (!whole || piece.out_next != kNone) return false;
    }
    return true;
  }

  struct Edge {
    uint32_t parent;
    char c;
    uint32_t child;
  };
  std::vector<Node> nodes_;
  std::unordered_map<uint64_t, uint32_t> edges_;
  std::vector<Edge> order_;
};

// The changed pieces looked for one at a time, each through the whole text: for a few pieces,
// cheaper than making either finder. A piece occurs in a text only as a piece of its own when
// each of its occurrences is bounded by the text's ends or commas (no piece holds a comma).
class FewPieceFinder {
 public:
  explicit FewPieceFinder(const Expansions& expansions) : expansions_(expansions) {}

  bool only_whole(std::string_view text) const { return scan(text, true); }
  bool absent(std::string_view text) const { return scan(text, false); }

 private:
  bool scan(std::string_view text, bool whole_allowed) const {
    for (const auto& entry : expansions_.changed) {
      const std::string_view piece = expansions_.piece(entry);
      for (size_t at = text.find(piece); at != text.npos; at = text.find(piece, at + 1)) {
        if (!whole_allowed) return false;
        const size_t end = at + piece.size();
        if ((at != 0 && text[at - 1] != ',') || (end != text.size() && text[end] != ','))
          return false;
      }
    }
    return true;
  }

  const Expansions& expansions_;
};

// Up to this many changed pieces, they are looked for one at a time.
constexpr size_t kFewPieces = 8;
// The anchored finder is used while it hashes at most this many characters per character of the
// texts it looks through; beyond, the automaton.
constexpr size_t kAnchoredCostPerCharacter = 8;

// Whether each changed piece occurs in the text only as a piece of its own, and in no expansion.
template <typename Finder>
bool pieces_only_whole(Finder&& finder, std::string_view text, const Expansions& expansions) {
  if (!finder.only_whole(text)) return false;
  for (const auto& entry : expansions.changed)
    if (!finder.absent(expansions.expansion(entry))) return false;
  return true;
}

bool pieces_only_whole(std::string_view text, const Expansions& expansions) {
  if (expansions.changed.size() <= kFewPieces)
    return pieces_only_whole(FewPieceFinder(expansions), text, expansions);
  AnchoredPieceFinder anchored(expansions);
  size_t anchors = AnchoredPieceFinder::anchors(text);
  size_t characters = text.size();
  for (const auto& entry : expansions.changed) {
    anchors += AnchoredPieceFinder::anchors(expansions.expansion(entry));
    characters += entry.length;
  }
  if (anchored.cost() * anchors <= kAnchoredCostPerCharacter * characters)
    return pieces_only_whole(anchored, text, expansions);
  return pieces_only_whole(PieceFinder(expansions), text, expansions);
}

// Whether one changed piece lies inside another, for an items text whose pieces were all expanded
// in one pass (expand_piece_at_once). Then that is the only way for a changed piece to occur in
// the text other than as a piece of its own, or in an expansion at all: each changed piece holds
// a placeholder whose variable is replaced; every "${NAME}" in such a piece is one of its
// placeholders (a name holding "${" takes the steps), so a piece holding a changed piece holds
// that placeholder and changed too; and an expansion holds no such "${NAME}" (the values hold no
// '$' or '{' and are not empty, so each "${" of an expansion and the text up to its first '}'
// are the piece's own, a placeholder that was replaced). An occurrence of a piece inside another
// puts the piece's first "${" on one of the other's: for each "${" of each changed piece, the
// stretches of the pieces' shapes (offset of the first "${", length) around it are looked up
// (is_piece). Beyond a few look-ups per character, kTooCostly: pieces_only_whole decides.
class NestedPieces {
 public:
  enum Result { kNone, kFound, kTooCostly };

  Result find(const Expansions& expansions) {
    expansions_ = &expansions;
    const size_t count = expansions.changed.size();
    if (count < 2) return kNone;  // a piece does not lie inside itself
    size_t bits = 64;
    while (bits < 16 * count) bits *= 2;
    filter_.assign(bits / 64, 0);
    filter_mask_ = bits - 1;
    slots_.clear();
    size_t capacity = 16;
    while (capacity < 2 * count) capacity *= 2;
    shape_slots_.assign(capacity, 0);
    shapes_.clear();
    size_t anchors = 0, characters = 0;
    for (const auto& entry : expansions.changed) {
      const std::string_view piece = expansions.piece(entry);
      add_shape(piece.find("${"), piece.size(), capacity - 1);
      const uint64_t k = key(piece);
      filter_[(k & filter_mask_) / 64] |= uint64_t{1} << (k % 64);
      const uint64_t k2 = k >> 32;
      filter_[(k2 & filter_mask_) / 64] |= uint64_t{1} << (k2 % 64);
      anchors += AnchoredPieceFinder::anchors(piece);
      characters += piece.size();
    }
    std::sort(shapes_.begin(), shapes_.end());
    // At most a few look-ups per character; more (many "${" and many shapes) would approach the
    // square of the text.
    if (anchors * shapes_.size() > kLookupsPerCharacter * characters + 1024) return kTooCostly;
    for (const auto& entry : expansions.changed) {
      const std::string_view piece = expansions.piece(entry);
      for (size_t anchor = piece.find("${"); anchor != piece.npos;
           anchor = piece.find("${", anchor + 1)) {
        for (const auto& [before, length] : shapes_) {
          if (before > anchor) break;
          const size_t at = anchor - before;
          if (at + length > piece.size()) continue;
          if (at == 0 && length == piece.size()) continue;  // the piece itself
          if (is_piece(piece.substr(at, length))) return kFound;
        }
      }
    }
    return kNone;
  }

 private:
  static constexpr size_t kLookupsPerCharacter = 8;

  static size_t hash(std::string_view text) { return std::hash<std::string_view>()(text); }

  // A quick key for the filter, from the length and the first and last eight bytes.
  static uint64_t load(const char* at, size_t size) {
    uint64_t word = 0;
    std::memcpy(&word, at, std::min<size_t>(size, 8));
    return word;
  }
  static uint64_t key(std::string_view text) {
    const uint64_t head = load(text.data(), text.size());
    const uint64_t tail = text.size() > 8 ? load(text.data() + text.size() - 8, 8) : 0;
    uint64_t k = (head ^ (tail * 0x9e3779b97f4a7c15)) + text.size() * 0xff51afd7ed558ccd;
    k ^= k >> 32;
    k *= 0xc4ceb9fe1a85ec53;
    return k ^ (k >> 29);
  }

  void add_shape(size_t before, size_t length, size_t mask) {
    const uint64_t code = (uint64_t{before} << 32 | length) + 1;  // both below 4 GiB; 0: free
    for (size_t i = (code * 0x9e3779b97f4a7c15) >> 40 & mask;; i = (i + 1) & mask) {
      if (shape_slots_[i] == code) return;
      if (shape_slots_[i] == 0) {
        shape_slots_[i] = code;
        shapes_.push_back({before, length});
        return;
      }
    }
  }

  // Whether `stretch` is one of the pieces: the filter first (two bits of 16 or more per piece,
  // by the quick key), then, made on the first stretch that passes it, a set of the pieces'
  // indices by a hash of all their bytes (the quick key of many pieces may be the same).
  bool is_piece(std::string_view stretch) {
    const uint64_t k = key(stretch);
    const uint64_t k2 = k >> 32;
    if (!(filter_[(k & filter_mask_) / 64] & (uint64_t{1} << (k % 64))) ||
        !(filter_[(k2 & filter_mask_) / 64] & (uint64_t{1} << (k2 % 64))))
      return false;
    const size_t h = hash(stretch);
    const auto& changed = expansions_->changed;
    if (slots_.empty()) {
      size_t capacity = 16;
      while (capacity < 2 * changed.size()) capacity *= 2;
      slots_.assign(capacity, 0);
      for (uint32_t index = 0; index < changed.size(); ++index) {
        const size_t at = slot(hash(expansions_->piece(changed[index])));
        slots_[probe(at, [](uint32_t) { return false; })] = index + 1;
      }
    }
    const size_t at = probe(
        slot(h), [&](uint32_t index) { return expansions_->piece(changed[index]) == stretch; });
    return slots_[at] != 0;
  }

  size_t slot(size_t h) const { return h & (slots_.size() - 1); }
  // The first free slot from `at` on, or the first whose piece `same` accepts.
  template <typename Same>
  size_t probe(size_t at, Same same) const {
    for (;; at = (at + 1) & (slots_.size() - 1))
      if (slots_[at] == 0 || same(slots_[at] - 1)) return at;
  }

  const Expansions* expansions_ = nullptr;
  std::vector<uint64_t> filter_;
  size_t filter_mask_ = 0;
  std::vector<uint32_t> slots_;  // index + 1 in expansions_->changed; 0: free
  std::vector<uint64_t> shape_slots_;
  std::vector<std::pair<size_t, size_t>> shapes_;  // distinct
};

// Whether the text with each changed piece replaced by its expansion where it stands is the text
// of the steps (in ascending order of the piece, every occurrence of it in the whole text as the
// earlier replacements left it): so it is where the pieces occur in the text only as pieces of
// their own and not at all in the expansions (no replacement can then make or spoil an
// occurrence of a later one). `at_once`: every piece was expanded by expand_piece_at_once, so
// that `nested` can tell.
bool replaced_where_they_stand(const Expansions& expansions, bool at_once, NestedPieces* nested) {
  NestedPieces::Result nesting = NestedPieces::kTooCostly;
  if (at_once) nesting = nested->find(expansions);
  return nesting == NestedPieces::kNone ||
         (nesting == NestedPieces::kTooCostly && pieces_only_whole(expansions.items, expansions));
}

// The text of the steps into `out` (empty), taken one by one.
void replace_step_by_step(const Expansions& expansions, std::string* out) {
  // Each piece once (all its occurrences expand alike).
  std::vector<const Expansions::Changed*> ordered;
  ordered.reserve(expansions.changed.size());
  for (const auto& entry : expansions.changed) ordered.push_back(&entry);
  std::sort(ordered.begin(), ordered.end(), [&expansions](const auto* a, const auto* b) {
    return expansions.piece(*a) < expansions.piece(*b);
  });
  ordered.erase(std::unique(ordered.begin(), ordered.end(),
                            [&expansions](const auto* a, const auto* b) {
                              return expansions.piece(*a) == expansions.piece(*b);
                            }),
                ordered.end());
  out->assign(expansions.items);
  for (const auto* entry : ordered)
    replace_all(out, expansions.piece(*entry), expansions.expansion(*entry));
}

// The whole expansion of an items text step by step, without the one-pass roads, into `out`
// (empty); for texts of 4 GiB or more. False when nothing changed.
bool expand_step_by_step(QvaCore::CDom* dom, std::string_view items, std::string* out) {
  std::map<std::string, std::string> map;
  std::string expanded;
  for_each_piece(items, [&](std::string_view piece) {
    if (expand_piece_traced(dom, piece, &expanded)) map.emplace(piece, expanded);
  });
  if (map.empty()) return false;
  out->assign(items);
  for (const auto& [from, to] : map) replace_all(out, from, to);
  return true;
}

// The expansion of items texts one after the other, untraced, with what they share kept from
// one text to the next: the agent's answers (asked on the first placeholder) and the memory of
// the scratch texts.
class ItemsExpander {
 public:
  explicit ItemsExpander(QvaCore::CDom* dom) : dom_(dom) {}

  enum class Result {
    kUnchanged,  // no piece changes
    kPieces,     // each changed piece replaced where it stands (pieces())
    kWhole,      // the text as a whole in `out`
  };
  // The expansion of `items`; only the pieces that hold a "${" are looked at. `out` is empty.
  Result expand(std::string_view items, std::string* out) {
    const size_t first = items.find("${");
    if (first == items.npos) return Result::kUnchanged;
    expansions_.reset(items);
    bool at_once = true;  // every piece expanded by expand_piece_at_once
    for_each_piece_with_opening(items, first, [&](std::string_view piece) {
      expanded_.clear();
      if (!environment_) environment_.emplace(dom_);
      Piece result = expand_piece_at_once(*environment_, piece, &expanded_);
      if (result == Piece::kStepByStep) {
        at_once = false;
        result = expand_piece_traced(dom_, piece, &expanded_) ? Piece::kChanged : Piece::kUnchanged;
      }
      expansions_.add(piece, result == Piece::kChanged, expanded_);
    });
    if (expansions_.too_large)
      return expand_step_by_step(dom_, items, out) ? Result::kWhole : Result::kUnchanged;
    if (expansions_.changed.empty()) return Result::kUnchanged;
    if (replaced_where_they_stand(expansions_, at_once, &nested_)) return Result::kPieces;
    replace_step_by_step(expansions_, out);
    return Result::kWhole;
  }
  // The changed pieces of the last text and their expansions.
  const Expansions& pieces() const { return expansions_; }

 private:
  QvaCore::CDom* dom_;
  std::optional<Environment> environment_;
  std::string expanded_;  // of one piece at a time
  Expansions expansions_;
  NestedPieces nested_;
};

// The expansion of one element's items with the traces of every step: each piece, with a
// placeholder or not, is expanded step by step.
void expand_traced(QvaCore::CDom* dom, QvaCore::CIdNameItemsObject* element) {
  EXPAND_TRACE("original paths: %s", qvam::utf8_of_wx(element->m_items).c_str());
  std::string bytes;  // the UTF-8 form, where wxString holds wide characters
  const std::string_view items = utf8_bytes(element->m_items, &bytes);
  Expansions expansions;
  expansions.reset(items);
  std::string expanded;
  for_each_piece(items, [&](std::string_view piece) {
    EXPAND_TRACE("current path: %s", std::string(piece).c_str());
    expanded.clear();
    const bool changed = expand_piece_traced(dom, piece, &expanded);
    expansions.add(piece, changed, expanded);
  });
  std::string out;
  if (expansions.too_large) {
    if (!expand_step_by_step(dom, items, &out)) return;
  } else {
    if (expansions.changed.empty()) return;
    EXPAND_TRACE("before replacing environment variables: %s",
                 qvam::utf8_of_wx(element->m_items).c_str());
    if (replaced_where_they_stand(expansions, false, nullptr))
      expansions.append_to(&out);
    else
      replace_step_by_step(expansions, &out);
  }
  assign_utf8(&element->m_items, std::move(out));
  element->SetAttributeNull(&element->m_items, false);
  if (!expansions.too_large) {
    EXPAND_TRACE("after replacing environment variables: %s",
                 qvam::utf8_of_wx(element->m_items).c_str());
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
  ItemsExpander expander(dom);
  // Elements that still wait in their document are expanded there, without being built.
  if (!QvaCore::LogTraceIsEnabled(L"AM")) {
    std::string out;
    auto edit = [&expander, &out](std::string_view items,
                                  QvaCore::XMLObjectList::TextChanges* changes) {
      out.clear();
      switch (expander.expand(items, &out)) {
        case ItemsExpander::Result::kUnchanged:
          return false;
        case ItemsExpander::Result::kPieces:
          for (const auto& entry : expander.pieces().changed)
            changes->Replace(entry.piece_begin, entry.piece_length,
                             expander.pieces().expansion(entry));
          return true;
        case ItemsExpander::Result::kWhole:
          changes->Replace(0, items.size(), out);
          return true;
      }
      return false;
    };
    const QvaCore::XMLObjectList::TextMember member = [](QvaCore::XMLObject& e) -> wxString* {
      auto* element = dynamic_cast<QvaCore::CIdNameItemsObject*>(&e);
      return element ? &element->m_items : nullptr;
    };
    if (list->EditWaitingTexts(member, edit)) return;
  }
  std::string bytes;  // the UTF-8 form, where wxString holds wide characters
  std::string out;
  for (QvaCore::XMLObject* object : list->Children()) {
    auto* element = dynamic_cast<QvaCore::CIdNameItemsObject*>(object);
    if (element == nullptr) continue;
    // Traced, the pieces are walked for their traces even without a placeholder.
    if (QvaCore::LogTraceIsEnabled(L"AM")) {
      expand_traced(dom, element);
      continue;
    }
#if !wxUSE_UNICODE_UTF8
    // Looked for in the wide text first: most texts hold none and need no UTF-8 form.
    if (std::wstring_view(element->m_items.wx_str(), element->m_items.length()).find(L"${") ==
        std::wstring_view::npos)
      continue;
#endif
    // As UTF-8 bytes (which sort as their code points do), a quarter of the memory of wide
    // characters; where wxString holds UTF-8 itself, its own bytes read in place.
    out.clear();
    const ItemsExpander::Result result =
        expander.expand(utf8_bytes(element->m_items, &bytes), &out);
    if (result == ItemsExpander::Result::kUnchanged) continue;
    if (result == ItemsExpander::Result::kPieces) {
      out.reserve(expander.pieces().size);
      expander.pieces().append_to(&out);
    }
    assign_utf8(&element->m_items, std::move(out));
    element->SetAttributeNull(&element->m_items, false);
  }
}

void register_config_push_entries(lua_State* L) {
  lua_pushcfunction(L, set_global_config);
  lua_setfield(L, -2, "set_global_config");
  lua_pushcfunction(L, set_config);
  lua_setfield(L, -2, "set_config");
}

}  // namespace qvsp
