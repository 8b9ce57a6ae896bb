// Parsing into XML object trees. pugixml builds the document (it neither expands DTD entities
// nor recurses); the walk that binds it to the objects keeps a stack of its own. A document whose
// type declaration declares entities is refused whole: its references would otherwise reach the
// objects as literal text ("&e;"), a silently wrong value.

#include <wx/log.h>
#include <wx/stream.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <memory>
#include <new>
#include <pugixml.hpp>
#include <string>
#include <unordered_map>
#include <vector>

#include "qvacore/xmlobject.h"
#include "xmlschema.h"

namespace QvaCore {

namespace xml_detail {

// Value conversions, beside the walk that makes nearly all their calls.
namespace {

// A value of the form printing gives: "true" or "false", or decimal digits with an optional
// minus sign, up to 18 of them (so that no overflow is possible). Anything else goes the general
// way. Values end at their first zero byte.
inline bool plain_flag(const char* text, bool* out) {
  // Compared byte by byte, so that nothing is read past the end of a shorter text.
  if (text[0] == 't' && text[1] == 'r' && text[2] == 'u' && text[3] == 'e' && text[4] == '\0') {
    *out = true;
    return true;
  }
  if (text[0] == 'f' && text[1] == 'a' && text[2] == 'l' && text[3] == 's' && text[4] == 'e' &&
      text[5] == '\0') {
    *out = false;
    return true;
  }
  return false;
}

inline bool plain_integer(const char* text, int64_t min, int64_t max, int64_t* out) {
  const bool negative = *text == '-';
  const char* at = text + negative;
  int64_t value = 0;
  int digits = 0;
  // Eighteen digits always fit; a longer run is refused below, so it is not accumulated.
  for (; *at >= '0' && *at <= '9'; ++at, ++digits)
    if (digits < 18) value = value * 10 + (*at - '0');
  if (*at != '\0' || digits == 0 || digits > 18) return false;
  if (negative) value = -value;
  if (value < min || value > max) return false;
  *out = value;
  return true;
}

bool set_one(XMLObject& object, const AttributeSlot& slot, size_t index, const char* text,
             ValueCheck check) {
  switch (slot.kind) {
    case Kind::Flag:
    case Kind::FlagNoDefault: {
      bool* flag = Access::member<bool>(object, slot.offset);
      if (!plain_flag(text, flag) && !parse_flag(text, flag)) return false;
      break;
    }
    case Kind::Integer: {
      int64_t number;
      if (!plain_integer(text, INT32_MIN, INT32_MAX, &number) &&
          !parse_integer(text, INT32_MIN, INT32_MAX, &number))
        return false;
      *Access::member<int>(object, slot.offset) = static_cast<int>(number);
      break;
    }
    case Kind::LongInteger: {
      int64_t number;
      if (!plain_integer(text, INT64_MIN, INT64_MAX, &number) &&
          !parse_integer(text, INT64_MIN, INT64_MAX, &number))
        return false;
      *Access::member<long long>(object, slot.offset) = number;
      break;
    }
    case Kind::Text:
      if (!decode_text(text, std::strlen(text), Access::member<wxString>(object, slot.offset),
                       check))
        return false;
      break;
  }
  Access::set_null(object, index, false);
  return true;
}

}  // namespace

bool Access::set_from_text(XMLObject& object, const Schema& schema, int index, const char* value,
                           ValueCheck check) {
  const AttributeSlot& slot = schema.attributes[index];
  if (slot.next_same < 0) return set_one(object, slot, index, value, check);
  // Attributes registered under one name all take the value, each in its own kind. A text is
  // decoded once: later text members of the name take a copy of the first one's result.
  bool converted = false;
  const wxString* decoded = nullptr;  // the text of the first text member, once it converted
  for (int i = index; i >= 0; i = schema.attributes[i].next_same) {
    const AttributeSlot& same = schema.attributes[i];
    if (same.kind == Kind::Text && decoded) {
      *Access::member<wxString>(object, same.offset) = *decoded;
      Access::set_null(object, i, false);
      continue;
    }
    const bool one = set_one(object, same, i, value, check);
    if (one && same.kind == Kind::Text) decoded = Access::member<wxString>(object, same.offset);
    converted |= one;
  }
  return converted;
}

bool convert_value(const AttributeSlot& slot, const char* value, ValueCheck check,
                   ConvertedValue* out) {
  switch (slot.kind) {
    case Kind::Flag:
    case Kind::FlagNoDefault: {
      bool flag;
      if (!plain_flag(value, &flag) && !parse_flag(value, &flag)) return false;
      out->number = flag;
      return true;
    }
    case Kind::Integer:
      return plain_integer(value, INT32_MIN, INT32_MAX, &out->number) ||
             parse_integer(value, INT32_MIN, INT32_MAX, &out->number);
    case Kind::LongInteger:
      return plain_integer(value, INT64_MIN, INT64_MAX, &out->number) ||
             parse_integer(value, INT64_MIN, INT64_MAX, &out->number);
    case Kind::Text:
      break;
  }
  // What decode_text takes, on either build of wxWidgets.
  const size_t length = std::strlen(value);
  if (!text_passes(value, length, check)) return false;
  out->text = value;
  out->length = length;
  return true;
}

}  // namespace xml_detail

namespace {

using namespace xml_detail;

// Attribute values are normalised as XML says (white space to blanks, references replaced);
// text content is kept inside its element rather than in nodes of its own, as nothing reads it.
// The document type declaration is kept as a node, for the check of its entity declarations.
constexpr unsigned kParseOptions = pugi::parse_escapes | pugi::parse_wconv_attribute |
                                   pugi::parse_eol | pugi::parse_embed_pcdata | pugi::parse_doctype;

// A name or value of the document as text; names and values are strict UTF-8 in every document
// that gets this far but a stream's, whose bytes are not checked before: there, a name that is not
// strict UTF-8 gives the empty text.
wxString text_of(const char* utf8) {
  wxString text;
  decode_text(utf8, std::strlen(utf8), &text);
  return text;
}

// Whether the internal subset of a document type declaration declares an entity (a general or
// a parameter one). pugixml keeps the declaration's text without its "<!DOCTYPE" and ">".
bool declares_entities(pugi::xml_node doctype) {
  return std::strstr(doctype.value(), "<!ENTITY") != nullptr;
}

// `overrides`: the values of the list that the element belongs to, and the next one to look at;
// those of its node take the place of what the node gives, before EndAttributes.
void take_attributes(XMLObject& object, pugi::xml_node node, ValueCheck check,
                     const TextOverrides* overrides = nullptr, size_t* next_override = nullptr) {
  const Schema& schema = Access::schema(object);
  size_t hint = 0;  // documents usually list attributes in registration order
  for (pugi::xml_attribute attribute = node.first_attribute(); attribute;
       attribute = attribute.next_attribute()) {
    const char* name = attribute.name();
    const char* value = attribute.value();
    const int index = schema.find(name, hint);
    if (index >= 0) {
      Access::set_from_text(object, schema, index, value, check);
      hint = static_cast<size_t>(index) + 1;
    } else {
      object.OnUnhandledAttribute(text_of(name), text_of(value));
    }
  }
  if (overrides) {
    std::string base, changed;
    overrides->for_node(node, next_override, [&](const TextOverrides::Entry& entry) {
      wxString* member =
          Access::member<wxString>(object, schema.attributes[entry.attribute].offset);
      base.clear();
      utf8_of(*member, base);
      changed.clear();
      overrides->append(entry, base, &changed);
      set_text_member(member, changed.data(), changed.size());
      Access::set_null(object, entry.attribute, false);
    });
  }
  object.EndAttributes();
}

// The member child that receives the child element `name`: children of one name take their
// elements in order (the n-th element of a name fills the n-th child of that name), and further
// elements of the name fill its last child again. `used` marks the children taken (the first 64).
XMLObject* member_child(XMLObject& parent, const char* name, uint64_t* used) {
  const auto& children = Access::schema(parent).children;
  XMLObject* last = nullptr;
  for (size_t i = 0; i < children.size(); ++i) {
    XMLObject* child = Access::child(parent, children[i]);
    if (!same_name(name, child->GetElementName())) continue;
    const uint64_t bit = i < 64 ? uint64_t{1} << i : 0;
    if (!(*used & bit)) {
      *used |= bit;
      return child;
    }
    last = child;
  }
  return last;
}

struct Frame {
  XMLObject* object;
  pugi::xml_node node;
  pugi::xml_node next;  // the next child node to look at
  bool list;
  const char* item_name;  // a list's element name in UTF-8; null when no element can match it
  uint64_t used;          // an element's children taken so far (the first 64)
  bool release;           // a list element: drop its node once taken over
};

// The UTF-8 forms of the element names of lists, made once per parse and compared as bytes:
// the names that same_name would match.
class ItemNames {
 public:
  const char* get(const wchar_t* name) {
    auto [entry, made] = names_.try_emplace(name);
    if (made) {
      entry->second.valid = true;
      const size_t length = std::wcslen(name);
      for (size_t at = 0; at < length;) {
        const uint32_t code = next_wide(name, length, &at);
        if (code > 0x10FFFF) entry->second.valid = false;
        char bytes[4];
        if (entry->second.valid) entry->second.utf8.append(bytes, encode_utf8(code, bytes));
      }
    }
    return entry->second.valid ? entry->second.utf8.c_str() : nullptr;
  }

 private:
  struct Name {
    std::string utf8;
    bool valid;
  };
  std::unordered_map<const wchar_t*, Name> names_;
};

}  // namespace

namespace xml_detail {

void discard(Deferred* deferred) { delete deferred; }

}  // namespace xml_detail

namespace {

// How a walk treats the lists below its top. With `keep`, lists whose elements may wait do not
// build them now: each keeps its node (and the document) until its elements are first asked for.
// Those are all lists with `defer_all`, else those without hooks (ElementsArePlain).
// `release`: the nodes of list elements built now are given back as they are taken over.
// `overrides`: values that the elements of the top (a list) take in place of their nodes'.
struct Walk {
  const std::shared_ptr<KeptDocument>* keep;
  bool defer_all;
  bool release;
  ValueCheck check;
  const TextOverrides* overrides = nullptr;
};

// Binds the child elements of `top_node` to `top`, whose attributes are taken already, and calls
// the hooks; `top_ends` says whether top's EndElement is called at the end.
void take_children(XMLObject& top, pugi::xml_node top_node, bool top_ends, const Walk& walk) {
  const std::shared_ptr<KeptDocument>* const keep = walk.keep;
  const ValueCheck check = walk.check;
  std::vector<Frame> stack;
  ItemNames item_names;
  auto push = [&stack, &item_names](XMLObject* object, pugi::xml_node node, bool release) {
    const bool list = object->IsCollection();
    const char* item_name =
        list ? item_names.get(static_cast<XMLObjectList*>(object)->ChildElementName()) : nullptr;
    stack.push_back(Frame{object, node, node.first_child(), list, item_name, 0, release});
  };
  push(&top, top_node, false);
  size_t next_override = 0;  // in walk.overrides
  while (!stack.empty()) {
    Frame& frame = stack.back();
    pugi::xml_node node = frame.next;
    while (node && node.type() != pugi::node_element) node = node.next_sibling();
    if (!node) {
      XMLObject* object = frame.object;
      const pugi::xml_node done = frame.node;
      const bool release = frame.release;
      stack.pop_back();
      if (object != &top || top_ends) object->EndElement();
      // The elements of lists are the bulk of a large document: giving their nodes back as they
      // are taken over keeps the document and the tree from being held in full at once. Only
      // nodes without children are removed, as pugixml frees a subtree recursively.
      if (release && !done.first_child()) done.parent().remove_child(done);
      continue;
    }
    frame.next = node.next_sibling();
    const char* name = node.name();
    XMLObject* child = nullptr;
    bool release = false;
    if (frame.list) {
      if (frame.item_name && std::strcmp(name, frame.item_name) == 0) {
        child = static_cast<XMLObjectList*>(frame.object)->AppendNewElement();
        release = walk.release;
      }
    } else {
      child = member_child(*frame.object, name, &frame.used);
    }
    if (!child) {
      frame.object->OnUnhandledChildElement(text_of(name));
      continue;
    }
    if (walk.overrides && frame.object == &top)
      take_attributes(*child, node, check, walk.overrides, &next_override);
    else
      take_attributes(*child, node, check);
    if (keep && child->IsCollection() && node.first_child() &&
        (walk.defer_all || static_cast<XMLObjectList*>(child)->ElementsArePlain())) {
      // The list's elements wait for their first use; elements it holds from before are built
      // first, so that the document's come after them.
      auto& list = *static_cast<XMLObjectList*>(child);
      list.Children();
      Access::deferred(list) = new Deferred{*keep, node, check, walk.defer_all, walk.release};
      child->EndElement();
      continue;
    }
    push(child, node, release);
  }
}

void take_over(XMLObject& root, pugi::xml_node root_node, const Walk& walk) {
  take_attributes(root, root_node, walk.check);
  if (walk.keep && root.IsCollection()) static_cast<XMLObjectList&>(root).Children();
  take_children(root, root_node, true, walk);
}

bool root_matches(XMLObject& object, pugi::xml_node root, const char* root_name) {
  if (root_name) return std::strcmp(root.name(), root_name) == 0;
  return object.ElementNameMatches(text_of(root.name()));
}

bool parse(XMLObject& object, pugi::xml_document& document, char* buffer, size_t size,
           pugi::xml_encoding encoding, const char* root_name, const Walk& walk) {
  const pugi::xml_parse_result result =
      document.load_buffer_inplace(buffer, size, kParseOptions, encoding);
  if (result.status != pugi::status_ok) return false;
  // pugixml accepts several top-level elements; a well-formed document has exactly one.
  pugi::xml_node root;
  for (pugi::xml_node node = document.first_child(); node; node = node.next_sibling()) {
    if (node.type() == pugi::node_doctype && declares_entities(node)) {
      wxLogWarning("XML document refused: its document type declaration declares entities");
      return false;
    }
    if (node.type() != pugi::node_element) continue;
    if (root) return false;
    root = node;
  }
  if (!root || !root_matches(object, root, root_name)) return false;
  take_over(object, root, walk);
  return true;
}

bool parse(XMLObject& object, char* buffer, size_t size, pugi::xml_encoding encoding,
           const char* root_name) {
  pugi::xml_document document;
  return parse(object, document, buffer, size, encoding, root_name,
               Walk{nullptr, false, true, ValueCheck::kFull});
}

// The bytes of a stream or of a text, in a buffer that is not cleared before it is filled.
struct ReadBuffer {
  Block data;
  size_t size = 0;
  size_t capacity = 0;

  void reserve(size_t wanted) {
    if (capacity - size >= wanted) return;
    const size_t grown = std::max(size + wanted, 2 * capacity);
    Block bigger = allocate_block(grown);
    if (size) std::memcpy(bigger.get(), data.get(), size);
    data = std::move(bigger);
    capacity = grown;
  }
};

}  // namespace

// A document that lists filled from it keep while they have not built their elements.
struct xml_detail::KeptDocument {
  ReadBuffer buffer;
  pugi::xml_document document;
};

namespace {

// UTF-8 of a wide text for the parser: the bytes the same characters have in a byte document.
// A character below 0x80 is its own byte, controls and zero included, so that the parser judges
// them as it judges them there (a zero byte ends the document early; a control makes the value
// holding it not convert, and is no character of a name). A code point above 0x7F that has no
// UTF-8 form, or is no character of XML (U+FFFE, U+FFFF), becomes a byte that is never valid
// UTF-8, so that a value holding it does not convert, as in a byte document.
#if wxUSE_UNICODE_UTF8
void encode_document(const wxString& text, ReadBuffer& out) {
  // The text's own bytes, but for characters above 0x7F that XML cannot carry.
  const std::string_view bytes = utf8_view(text);
  out.reserve(bytes.size() + 1);
  char* to = out.data.get();
  for (size_t at = 0; at < bytes.size();) {
    const size_t start = at;
    while (at < bytes.size() && static_cast<unsigned char>(bytes[at]) < 0x80) ++at;
    std::memcpy(to, bytes.data() + start, at - start);
    to += at - start;
    if (at == bytes.size()) break;
    const size_t lead = at;
    if (xml_char(next_utf8(bytes.data(), bytes.size(), &at))) {
      std::memcpy(to, bytes.data() + lead, at - lead);
      to += at - lead;
    } else {
      *to++ = '\xFF';
    }
  }
  out.size = to - out.data.get();
}
#else
void encode_document(const wxString& text, ReadBuffer& out) {
  const wchar_t* const wide = text.wc_str();
  const size_t length = text.length();
  out.reserve(length + length / 8 + 64);
  constexpr size_t kChunk = 4096;  // units, at most four bytes each
  size_t at = 0;
  while (at < length) {
    // A surrogate pair may reach one unit past the chunk.
    const size_t chunk_end = at + std::min(length - at, kChunk);
    out.reserve(4 * kChunk + 4);
    char* to = out.data.get() + out.size;
    while (at < chunk_end) {
      const size_t run = narrow_ascii(wide + at, chunk_end - at, to);
      at += run;
      to += run;
      if (at == chunk_end) break;
      const uint32_t c = next_wide(wide, length, &at);
      if (xml_char(c))
        to += encode_utf8(c, to);
      else
        *to++ = '\xFF';
    }
    out.size = to - out.data.get();
  }
}
#endif

// Reads the whole stream; false when it is not usable or a read fails before its end.
bool read_all(wxInputStream& in, ReadBuffer& out) {
  if (!in.IsOk()) return false;
  const wxFileOffset length = in.GetLength();
  out.reserve(length > 0 ? static_cast<size_t>(length) + 1 : 64 * 1024);
  if (length > 0) prefault(out.data.get(), static_cast<size_t>(length) + 1);
  // In pieces: a stream may clear the memory it is asked to fill before it copies into it, which
  // is cheap only while the piece is in the cache.
  constexpr size_t kPiece = 256 * 1024;
  for (;;) {
    if (out.size == out.capacity) out.reserve(out.capacity);
    in.Read(out.data.get() + out.size, std::min(kPiece, out.capacity - out.size));
    out.size += in.LastRead();
    const wxStreamError error = in.GetLastError();
    if (error == wxSTREAM_EOF) break;
    if (error != wxSTREAM_NO_ERROR) return false;
    if (in.LastRead() == 0) break;
  }
  return true;
}

}  // namespace

bool XMLObject::FromXML(const wxString& text, const char* rootName) {
  try {
    ReadBuffer buffer;
    encode_document(text, buffer);
    return parse(*this, buffer.data.get(), buffer.size, pugi::encoding_utf8, rootName);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool XMLObject::FromXML(const char* utf8, size_t length, const char* rootName) {
  if (!utf8) return false;
  try {
    // The parser works in place: on a copy, checked strict as a whole while it is made (before
    // anything of this object changes). Lists whose elements have no hooks keep it and build
    // them when first asked for, or print them from it (xmlprint.cpp); with no such list it is
    // freed on return.
    auto kept = std::make_shared<KeptDocument>();
    ReadBuffer& buffer = kept->buffer;
    buffer.reserve(length + 1);
    prefault(buffer.data.get(), length + 1);
    bool needs_checks = true;
    if (!copy_strict_utf8(utf8, length, buffer.data.get(), &needs_checks)) return false;
    buffer.size = length;
    // Its values need only the checks that references call for, and none without them.
    const ValueCheck check = needs_checks ? ValueCheck::kReferences : ValueCheck::kNone;
    return parse(*this, kept->document, buffer.data.get(), buffer.size, pugi::encoding_utf8,
                 rootName, Walk{&kept, false, true, check});
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool XMLObject::FromXML(wxInputStream& in, const char* rootName) {
  try {
    // Read whole, as start-up does with files of which it needs a few values: the lists keep the
    // document and build their elements when first asked for them.
    auto kept = std::make_shared<KeptDocument>();
    if (!read_all(in, kept->buffer)) return false;
    return parse(*this, kept->document, kept->buffer.data.get(), kept->buffer.size,
                 pugi::encoding_auto, rootName, Walk{&kept, true, false, ValueCheck::kFull});
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void XMLObjectList::BuildDeferred() const {
  // Only a list that a parsing filled has a deferred part, and parsing is not const.
  auto& self = const_cast<XMLObjectList&>(*this);
  std::unique_ptr<Deferred> deferred(Access::deferred(self));
  Access::deferred(self) = nullptr;
  // Where the list's children begin in the buffer, and where what follows the list begins (a
  // few levels up at most: a list nested a million levels deep must not climb them all).
  const pugi::xml_node first = deferred->release ? deferred->node.first_child() : pugi::xml_node();
  pugi::xml_node after;
  bool after_known = false;
  if (first) {
    pugi::xml_node at = deferred->node;
    for (int level = 0; at && level < 8 && !after_known; ++level, at = at.parent()) {
      after = at.next_sibling();
      after_known = after || at.parent().type() == pugi::node_document;
    }
  }
  // Lists below it that may wait are left in the document in turn.
  take_children(self, deferred->node, false,
                Walk{&deferred->document, deferred->defer_all, deferred->release, deferred->check,
                     deferred->overrides.get()});
  // With all its element nodes given back, no node refers to the bytes between the two any
  // more: their pages go back to the system while other lists keep the document.
  if (first && after_known && !deferred->node.first_child() && first.type() == pugi::node_element) {
    const ReadBuffer& buffer = deferred->document->buffer;
    const char* const end = after && after.type() == pugi::node_element
                                ? after.name()
                                : (after ? nullptr : buffer.data.get() + buffer.size);
    if (end) release_pages(buffer.data, first.name(), end);
  }
}

namespace {

// Whether text[at] begins a character (or is the end): no continuation byte of UTF-8.
bool character_starts(std::string_view text, size_t at) {
  return at == text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

}  // namespace

// The changes from `first` on (their texts from `bytes` on) of `value`, each narrowed to what it
// changes: what its stretch and its text begin and end with alike, in whole characters, is left
// out of both, so that the changes keep only the bytes that differ (a path's placeholder, say,
// rather than the whole path).
void XMLObjectList::trim_changes(std::string_view value, size_t first, size_t bytes,
                                 TextChanges* changes) {
  std::string& texts = changes->bytes_;
  size_t out = bytes;  // texts[bytes, out) are kept so far
  for (size_t i = first; i < changes->changes_.size(); ++i) {
    TextChanges::Change& change = changes->changes_[i];
    const std::string_view stretch = value.substr(change.begin, change.length);
    const std::string_view text =
        std::string_view(texts).substr(change.text_begin, change.text_length);
    size_t head = 0;
    while (head < stretch.size() && head < text.size() && stretch[head] == text[head]) ++head;
    while (head > 0 && !(character_starts(stretch, head) && character_starts(text, head))) --head;
    size_t tail = 0;
    while (tail < stretch.size() - head && tail < text.size() - head &&
           stretch[stretch.size() - 1 - tail] == text[text.size() - 1 - tail])
      ++tail;
    while (tail > 0 && !(character_starts(stretch, stretch.size() - tail) &&
                         character_starts(text, text.size() - tail)))
      --tail;
    const size_t length = text.size() - head - tail;
    std::memmove(texts.data() + out, text.data() + head, length);
    change = TextChanges::Change{change.begin + head, change.length - head - tail, out, length};
    out += length;
  }
  texts.resize(out);
}

bool XMLObjectList::EditWaitingTexts(TextMember member, TextEdit edit, void* user) {
  Deferred* const deferred = Access::deferred(*this);
  if (!deferred || !children_.IsEmpty() || !ElementsArePlain()) return false;
  const std::unique_ptr<XMLObject> prototype(CreateListElement());
  wxString* const text = prototype ? member(*prototype) : nullptr;
  if (!text) return false;
  const Schema& schema = Access::schema(*prototype);
  const int index = schema.find_offset(reinterpret_cast<const char*>(text) -
                                       reinterpret_cast<const char*>(prototype.get()));
  if (index < 0 || schema.attributes[index].kind != Kind::Text) return false;
  const AttributeSlot& slot = schema.attributes[index];
  // The value of an element whose node sets none: the default element's.
  std::string fallback;
  utf8_of(*text, fallback);
  ItemNames item_names;
  const char* const item = item_names.get(ChildElementName());

  const TextOverrides* const before = deferred->overrides.get();
  auto after = std::make_shared<TextOverrides>();
  TextChanges& changes = after->changes;
  // Keeps the changes of `entry` of `from` for `node`, as they are.
  auto keep = [&](const TextOverrides& from, const TextOverrides::Entry& entry) {
    const size_t first = changes.changes_.size();
    for (size_t i = entry.first; i < entry.first + entry.count; ++i) {
      const TextChanges::Change& change = from.changes.changes_[i];
      changes.Replace(
          change.begin, change.length,
          std::string_view(from.changes.bytes_).substr(change.text_begin, change.text_length));
    }
    after->entries.push_back({entry.node, entry.attribute, first, entry.count});
  };
  size_t next_before = 0;
  std::string current;  // a value changed before, as it stands
  std::string whole;    // a value changed twice
  for (pugi::xml_node node = deferred->node.first_child(); item && node;
       node = node.next_sibling()) {
    if (node.type() != pugi::node_element || std::strcmp(node.name(), item) != 0) continue;
    // As building takes the node's attributes: the last of the member's name that converts.
    std::string_view base = fallback;
    for (pugi::xml_attribute attribute = node.first_attribute(); attribute;
         attribute = attribute.next_attribute()) {
      ConvertedValue converted;
      if (slot.utf8 == attribute.name() &&
          convert_value(slot, attribute.value(), deferred->check, &converted))
        base = std::string_view(converted.text, converted.length);
    }
    // The changes made before: those of other members are kept; this member's make its value.
    const TextOverrides::Entry* earlier = nullptr;
    if (before) {
      before->for_node(node, &next_before, [&](const TextOverrides::Entry& entry) {
        if (entry.attribute == index)
          earlier = &entry;
        else
          keep(*before, entry);
      });
    }
    std::string_view value = base;
    if (earlier) {
      current.clear();
      before->append(*earlier, base, &current);
      value = current;
    }
    const size_t first = changes.changes_.size();
    const size_t bytes = changes.bytes_.size();
    bool set = edit(user, value, &changes);
    for (size_t i = first, done = 0; set && i < changes.changes_.size(); ++i) {
      const TextChanges::Change& change = changes.changes_[i];
      set = change.begin >= done && change.begin <= value.size() &&
            change.length <= value.size() - change.begin;
      done = change.begin + change.length;
    }
    if (set) trim_changes(value, first, bytes, &changes);
    TextOverrides::Entry entry{node, index, first, changes.changes_.size() - first};
    if (!set) {
      changes.changes_.resize(first);
      changes.bytes_.resize(bytes);
      if (earlier) keep(*before, *earlier);
      continue;
    }
    if (earlier) {
      // Changes of a value changed before: the whole result as one change of the base.
      whole.clear();
      after->append(entry, value, &whole);
      changes.changes_.resize(first);
      changes.bytes_.resize(bytes);
      changes.Replace(0, base.size(), whole);
      entry.count = 1;
    }
    after->entries.push_back(entry);
  }
  deferred->overrides = std::move(after);
  return true;
}

}  // namespace QvaCore
