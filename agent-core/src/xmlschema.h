#pragma once

// Inside the XML object classes: the registration tables and the text forms of the values.
//
// Every object of a class makes the same registration calls with the same names, offsets and
// defaults, so the tables are shared: each registration call is a step in a process-wide tree of
// steps (a trie), and an object keeps only a pointer to the node of its last step. A node's table
// (all steps from the root) is assembled once, when first needed. An object whose steps would
// grow the trie without bound (members outside the object, too many different successors) keeps
// a table of its own instead.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qvacore/xmlobject.h"

namespace QvaCore::xml_detail {

enum class Kind : uint8_t { Flag, FlagNoDefault, Integer, LongInteger, Text };

// How much a text value needs to be looked at before it is taken over.
enum class ValueCheck : uint8_t {
  kFull,        // bytes not checked before (a stream's): strict UTF-8 of XML characters
  kReferences,  // a document strict UTF-8 as a whole: only what character references can make
  kNone,        // a document strict UTF-8 as a whole without a character reference, a control,
                // U+FFFE or U+FFFF anywhere (document_needs_value_checks false): nothing
};

// One registration call: an attribute (name set) or a child (name null).
struct Step {
  const wchar_t* name;
  ptrdiff_t offset;  // of the member or child from the object's XMLObject part
  int64_t default_value;
  Kind kind;
  bool omit_default;

  bool is_child() const { return name == nullptr; }
  bool operator==(const Step& other) const {
    return name == other.name && offset == other.offset && default_value == other.default_value &&
           kind == other.kind && omit_default == other.omit_default;
  }
};

struct AttributeSlot {
  const wchar_t* name;
  std::string_view utf8;    // the name in UTF-8
  std::string_view prefix;  // ` name="` in UTF-8, as printed before the value
  ptrdiff_t offset;
  int64_t default_value;
  Kind kind;
  bool omit_default;
  bool printed;        // the first attribute of its name, the one that is printed
  int next_same = -1;  // the next attribute registered under the same name

  XMLObject::AttributeType type() const;
};

// The table of one class: attributes and children in registration order.
struct Schema {
  std::vector<AttributeSlot> attributes;
  std::vector<ptrdiff_t> children;

  Schema() = default;
  Schema(const Schema&) = delete;
  Schema& operator=(const Schema&) = delete;
  static std::unique_ptr<Schema> copy(const Schema& from);

  void append(const Step& step);
  // The first attribute named `utf8`, trying `hint` first; -1 when none is.
  int find(const char* utf8, size_t hint) const;
  int find_offset(ptrdiff_t offset) const;

 private:
  // The index of names for find: open addressing over a power-of-two table of attribute indexes
  // (-1 for an empty slot), hashed from the length and a few bytes of a name.
  static size_t hash(const char* name, size_t length);
  void index(int attribute);

  std::deque<std::string> names_;                      // stable storage of the UTF-8 names
  std::unordered_map<std::string_view, int> by_name_;  // registration only
  std::vector<int> slots_;
};

struct SchemaNode {
  const SchemaNode* parent = nullptr;
  Step step{};
  size_t attribute_count = 0;                          // attributes up to this step
  std::atomic<const SchemaNode*> hint{nullptr};        // the successor used last
  std::atomic<const SchemaNode*> successors{nullptr};  // newest first
  const SchemaNode* next_successor = nullptr;          // next among the parent's successors
  int successor_count = 0;                             // under the trie lock
  mutable std::atomic<const Schema*> table{nullptr};   // assembled on first use, never freed

  const Schema& schema() const {
    const Schema* assembled = table.load(std::memory_order_acquire);
    return assembled ? *assembled : assemble();
  }

 private:
  const Schema& assemble() const;
};

// The node after `parent` for `step`, or null when the object must keep a table of its own.
const SchemaNode* next_node(const SchemaNode* parent, const Step& step);
const SchemaNode* root_node();
const Schema& empty_schema();

// The document that lists filled from it keep while their elements are not built (xmlparse.cpp).
struct KeptDocument;

// The elements of a list that a parsing left in a kept document, to build on first use: the
// list's node there, what its values need (ValueCheck), whether lists below it are left there in
// turn whatever their hooks, and whether the nodes of its elements are given back as they are
// built.
struct TextOverrides;
struct Deferred {
  std::shared_ptr<KeptDocument> document;
  pugi::xml_node node;
  ValueCheck check;
  bool defer_all;
  bool release;
  std::shared_ptr<const TextOverrides> overrides = nullptr;  // XMLObjectList::EditWaitingTexts
};

// Text members of waiting elements given values of their own (XMLObjectList::EditWaitingTexts),
// which building and printing take instead of what the elements' nodes give them: each the value
// the node gives (its base) with changes.
struct TextOverrides {
  struct Entry {
    pugi::xml_node node;  // the element's
    int attribute;        // the member's index in the element class's schema
    size_t first, count;  // its changes in `changes`
  };
  std::vector<Entry> entries;  // in document order
  XMLObjectList::TextChanges changes;

  // Calls `each(entry)` for the entries of `node`, the next element node after the one given
  // before (`*at` starts at 0).
  template <typename Each>
  void for_node(pugi::xml_node node, size_t* at, Each each) const {
    for (; *at < entries.size() && entries[*at].node == node; ++*at) each(entries[*at]);
  }
  // Calls `piece(text)` for the pieces of the changed value, in order.
  template <typename Piece>
  void for_pieces(const Entry& entry, std::string_view base, Piece piece) const;
  // The changed value's size.
  size_t size(const Entry& entry, size_t base) const;
  // The changed value, appended to `out`.
  void append(const Entry& entry, std::string_view base, std::string* out) const {
    for_pieces(entry, base,
               [out](std::string_view text) { out->append(text.data(), text.size()); });
  }
};

// Its end without building it.
void discard(Deferred* deferred);

// The value that the text `value` of a document gives an attribute of `slot`'s kind: a number
// (flags 0 or 1), or for a text the value itself (text, length) once it is known to be what
// decode_text takes. False when it does not convert. Printing a list from its document
// (xmlprint.cpp) converts each value as parsing would.
struct ConvertedValue {
  int64_t number;
  const char* text;
  size_t length;
};
bool convert_value(const AttributeSlot& slot, const char* value, ValueCheck check,
                   ConvertedValue* out);

// Reaches into XMLObject for the parser and the printer.
struct Access {
  static Deferred*& deferred(XMLObjectList& list) { return list.deferred_; }
  static const Deferred* deferred(const XMLObjectList& list) { return list.deferred_; }
  static const std::vector<XMLObjectList::TextChanges::Change>& changes(
      const XMLObjectList::TextChanges& changes) {
    return changes.changes_;
  }
  static const std::string& change_bytes(const XMLObjectList::TextChanges& changes) {
    return changes.bytes_;
  }
  // The elements built so far, without building the others.
  static const XMLObjectList::NodeList& built(const XMLObjectList& list) { return list.children_; }
  static const Schema& schema(const XMLObject& object) {
    if (object.own_) return *object.own_;
    if (object.node_) return object.node_->schema();
    return empty_schema();
  }
  template <typename T>
  static T* member(const XMLObject& object, ptrdiff_t offset) {
    return reinterpret_cast<T*>(const_cast<char*>(reinterpret_cast<const char*>(&object) + offset));
  }
  static XMLObject* child(const XMLObject& object, ptrdiff_t offset) {
    return member<XMLObject>(object, offset);
  }
  static bool is_null(const XMLObject& object, size_t index) {
    if (index < 64) return (object.null_bits_ >> index) & 1;
    return (object.more_null_bits_[index / 64 - 1] >> (index % 64)) & 1;
  }
  static void set_null(XMLObject& object, size_t index, bool is_null) {
    uint64_t& word = index < 64 ? object.null_bits_ : object.more_null_bits_[index / 64 - 1];
    const uint64_t bit = uint64_t{1} << (index % 64);
    word = is_null ? (word | bit) : (word & ~bit);
  }
  // Takes over a value in its text form, which ends at its first zero byte, into the attribute
  // `index` and every later one of the same name; false when it does not convert. `check`: what
  // the document it comes from was found to be (ValueCheck).
  static bool set_from_text(XMLObject& object, const Schema& schema, int index, const char* value,
                            ValueCheck check = ValueCheck::kFull);
  // Whether the attribute is printed: not null (unless withNull) and, with omitDefault, not at
  // its default.
  static bool printed(const XMLObject& object, const AttributeSlot& slot, size_t index,
                      bool with_null) {
    if (!slot.printed) return false;
    if (!with_null && is_null(object, index)) return false;
    if (!slot.omit_default) return true;
    switch (slot.kind) {
      case Kind::Flag:
      case Kind::FlagNoDefault:
        return *member<bool>(object, slot.offset) != (slot.default_value != 0);
      case Kind::Integer:
        return *member<int>(object, slot.offset) != slot.default_value;
      case Kind::LongInteger:
        return *member<long long>(object, slot.offset) != slot.default_value;
      case Kind::Text:
        break;
    }
    return !member<wxString>(object, slot.offset)->empty();
  }
};

template <typename Piece>
void TextOverrides::for_pieces(const Entry& entry, std::string_view base, Piece piece) const {
  const auto& list = Access::changes(changes);
  const std::string_view bytes = Access::change_bytes(changes);
  size_t done = 0;  // base[0, done) is given
  for (size_t i = entry.first; i < entry.first + entry.count; ++i) {
    piece(base.substr(done, list[i].begin - done));
    piece(bytes.substr(list[i].text_begin, list[i].text_length));
    done = list[i].begin + list[i].length;
  }
  piece(base.substr(done));
}

inline size_t TextOverrides::size(const Entry& entry, size_t base) const {
  const auto& list = Access::changes(changes);
  for (size_t i = entry.first; i < entry.first + entry.count; ++i)
    base = base - list[i].length + list[i].text_length;
  return base;
}

// Text forms. A flag accepts true, false, 1 or 0 (the words in any case); integers are decimal
// with an optional sign and must fit their member; surrounding XML white space is allowed.
bool parse_flag(std::string_view text, bool* out);
bool parse_integer(std::string_view text, int64_t min, int64_t max, int64_t* out);
// Strict UTF-8 of characters allowed in XML 1.0 into `out`; false (out unchanged) otherwise.
// check: kReferences when the text comes from a document that is strict UTF-8 as a whole (what a
// parser made of it), so that only sequences that character references can make wrong need a
// look; kNone when not even those can occur in it (ValueCheck).
bool decode_text(const char* text, size_t length, wxString* out,
                 ValueCheck check = ValueCheck::kFull);
// Whether a document that is strict UTF-8 as a whole holds anything that can make one of its
// values no text of XML: a character reference ("&#"), a control other than tab, line feed and
// carriage return (a zero byte included), or U+FFFE or U+FFFF. When it does not, its values need
// no check at all (ValueCheck::kNone).
bool document_needs_value_checks(const char* text, size_t length);
// Whether text[0, length) is strict UTF-8 of characters allowed in XML 1.0 (what decode_text
// takes).
bool xml_text(const char* text, size_t length);
// The same for a text of a document that is strict UTF-8 as a whole (see decode_text).
bool xml_text_of_strict(const char* text, size_t length);
// Whether decode_text takes text[0, length) with `check`: xml_text, xml_text_of_strict or
// anything, after what the document was found to be (ValueCheck).
bool text_passes(const char* text, size_t length, ValueCheck check);
// Appends the UTF-8 of a wide text; characters that are not allowed in XML 1.0 are left out, and
// the result is false then.
bool append_utf8(std::string& out, const wchar_t* text, size_t length);
// The same for a text member.
bool utf8_of(const wxString& text, std::string& out);
// The UTF-8 bytes of the code point `c` (at most 0x10FFFF) into out[0..3]; their number.
size_t encode_utf8(uint32_t c, char* out);
// Whether a wide character may appear in an XML 1.0 document.
inline bool xml_char(uint32_t c) {
  if (c < 0x20) return c == 0x9 || c == 0xA || c == 0xD;
  if (c < 0xD800) return true;
  if (c < 0xE000) return false;
  if (c < 0xFFFE) return true;
  return c >= 0x10000 && c <= 0x10FFFF;
}
// No character (xml_char is false for it).
constexpr uint32_t kNoChar = 0xFFFFFFFF;
// The character at text[*at] of a wide text, stepping over it. wchar_t holds UTF-32, or UTF-16
// where it has 16 bits (a surrogate pair is one character); a lone surrogate is given as itself.
uint32_t next_wide(const wchar_t* text, size_t length, size_t* at);
// The wide units of the character `c` (at most 0x10FFFF) into out[0..1]; their number.
size_t put_wide(uint32_t c, wchar_t* out);
// The character at text[*at] of UTF-8 text as a wxString of a UTF-8 build holds it (well formed,
// a surrogate possibly encoded), stepping over it; kNoChar for bytes that are no sequence.
uint32_t next_utf8(const char* text, size_t length, size_t* at);
#if wxUSE_UNICODE_UTF8
// The UTF-8 bytes a text member holds, read in place.
inline std::string_view utf8_view(const wxString& text) {
  return std::string_view(text.wx_str(), text.utf8_length());
}
#endif
// Sets a text member to the UTF-8 bytes `text[0, length)`, which came from a wxString (well
// formed, characters that XML cannot carry included), as wxString's own conversion would.
void set_text_member(wxString* member, const char* text, size_t length);
// Whether the UTF-8 text `utf8` names exactly the wide text `wide`.
bool same_name(const char* utf8, const wchar_t* wide);
// Whether text[0, length) is strict UTF-8 (as decode_text takes it, characters of any kind).
bool strict_utf8(const char* text, size_t length);
// Copies text[0, length) to out and says whether it is strict UTF-8 (strict_utf8) and, when it
// is, whether its values need checks (document_needs_value_checks), in one pass.
bool copy_strict_utf8(const char* text, size_t length, char* out, bool* needs_checks);
// A block of bytes for a whole document. One of a megabyte or more is mapped on its own, aligned
// to 2 MiB so that the kernel can back it with huge pages where it gives them to those who ask
// (madvise), rather than taken from the heap; prefault makes the part to be written resident.
struct BlockDeleter {
  size_t mapped = 0;  // the mapping's length; 0 for a block from new[]
  void operator()(char* block) const;
};
using Block = std::unique_ptr<char[], BlockDeleter>;
// Throws std::bad_alloc when no memory is left.
Block allocate_block(size_t size);
// Gives the whole pages of [begin, end), which lie in `block`, back to the system (they read as
// zeros afterwards); nothing for a block that is not mapped on its own.
void release_pages(const Block& block, const char* begin, const char* end);
// Makes the pages of a large block that is about to be written resident in one call into the
// kernel, rather than one page fault per page as it is written (a block of a megabyte takes
// 256 faults); nothing for a smaller block or where the kernel cannot.
void prefault(void* data, size_t size);
// Makes the whole pages of [data, data + size) resident in one call, of any size; with `huge`,
// asking for huge pages first.
void populate(void* data, size_t size, bool huge);

// Runs of plain characters, the bulk of every document, copied several at a time. Each returns
// the length of the leading run of text[0, length) and, where it has `out`, copies it there.
// Characters 0x20 to 0x7F, widened.
size_t widen_printable(const char* text, size_t length, wchar_t* out);
// Characters below 0x80, narrowed.
size_t narrow_ascii(const wchar_t* text, size_t length, char* out);
// Characters that stand for themselves in a printed attribute value: 0x20 to 0x7F except
// & < > and ", narrowed. It may write further bytes of out[0, length) after the run.
size_t narrow_plain(const wchar_t* text, size_t length, char* out);
// The same characters, counted only.
size_t plain_run(const wchar_t* text, size_t length);
// The same characters of UTF-8 text, copied (it may write further bytes of out[0, length) after
// the run) or counted.
size_t copy_plain(const char* text, size_t length, char* out);
// The same for a text member's bytes in a UTF-8 build, which are well-formed UTF-8: multibyte
// characters are copied too, but for those whose lead byte may begin no character of XML
// (ED: surrogates, EF: U+FFFE and U+FFFF, F4 and above: beyond U+10FFFF).
size_t copy_plain_utf8(const char* text, size_t length, char* out);
size_t plain_bytes(const char* text, size_t length);

}  // namespace QvaCore::xml_detail
