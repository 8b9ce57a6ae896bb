// Printing of XML object trees. One printer walks the tree with a stack of its own (no recursion,
// however deep the tree) and writes into a sink: UTF-8 bytes for a byte stream, wide characters
// for a wxString or a text stream.

#include <wx/stream.h>
#include <wx/txtstrm.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <cwchar>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "qvacore/xmlobject.h"
#include "xmlschema.h"

namespace QvaCore {

namespace {

using namespace xml_detail;

constexpr char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
// Indentation grows by two blanks per level up to this level and stays there.
constexpr unsigned kMaxIndentLevels = 32;
constexpr char kBlanks[] =
    "                                                                ";  // 2 * kMaxIndentLevels
static_assert(sizeof kBlanks - 1 == 2 * kMaxIndentLevels, "one pair of blanks per level");

// The entity or character reference that stands for `c` in an attribute value, or null.
const char* reference(uint32_t c) {
  switch (c) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '"':
      return "&quot;";
    case '\t':
      return "&#9;";
    case '\n':
      return "&#10;";
    case '\r':
      return "&#13;";
    default:
      return nullptr;
  }
}
// The longest of them, and the most bytes a character can become.
constexpr size_t kMaxCharBytes = 6;

// The start and end tags of element names in UTF-8, made once per printing of each name (names
// are constants).
class NameCache {
 public:
  struct Tags {
    std::string start;  // "<Name"
    std::string end;    // "</Name>\n"
  };
  const Tags& get(const wchar_t* name) {
    Entry& entry = entries_[(reinterpret_cast<uintptr_t>(name) / alignof(wchar_t)) % kEntries];
    if (entry.key != name) {
      entry.key = name;
      std::string utf8;
      // Characters that XML cannot carry are left out, as in values.
      append_utf8(utf8, name, std::wcslen(name));
      entry.tags.start = "<" + utf8;
      entry.tags.end = "</" + utf8 + ">\n";
    }
    return entry.tags;
  }

 private:
  static constexpr size_t kEntries = 16;
  struct Entry {
    const wchar_t* key = nullptr;
    Tags tags;
  };
  Entry entries_[kEntries];
};

// Copies up to 16 bytes without a call: two overlapping loads and stores of the widest size that
// fits, which never read or write outside src[0, n) and dst[0, n).
inline void copy_short(char* dst, const char* src, size_t n) {
  if (n >= 8) {
    uint64_t head, tail;
    std::memcpy(&head, src, 8);
    std::memcpy(&tail, src + n - 8, 8);
    std::memcpy(dst, &head, 8);
    std::memcpy(dst + n - 8, &tail, 8);
  } else if (n >= 4) {
    uint32_t head, tail;
    std::memcpy(&head, src, 4);
    std::memcpy(&tail, src + n - 4, 4);
    std::memcpy(dst, &head, 4);
    std::memcpy(dst + n - 4, &tail, 4);
  } else {
    for (size_t i = 0; i < n; ++i) dst[i] = src[i];
  }
}

// Where the bytes of a printing go. A byte sink fills the room [at, end) that its target gives
// it and asks for more with make_room, for at least `wanted` bytes (at most kBlockSize).
constexpr size_t kBlockSize = 64 * 1024;

// A stream, written a block at a time.
class StreamTarget {
 public:
  explicit StreamTarget(wxOutputStream& out) : out_(out), block_(new char[kBlockSize]) {}
  void start(char** at, char** end) {
    *at = block_.get();
    *end = *at + kBlockSize;
  }
  void make_room(char** at, char** end, size_t /*wanted*/) {
    write(*at);
    start(at, end);
  }
  bool finish(char* at) {
    write(at);
    return ok_;
  }

 private:
  void write(char* at) {
    const size_t used = at - block_.get();
    if (used == 0) return;
    out_.Write(block_.get(), used);
    if (out_.LastWrite() != used) ok_ = false;
  }

  wxOutputStream& out_;
  std::unique_ptr<char[]> block_;
  bool ok_ = true;
};

// A byte string. With an expected size the printing goes into the string itself while it fits.
// Beyond that (or from the start, without one) it goes into blocks that are neither cleared nor
// moved, growing up to a megabyte each; at the end the string is made at its size and each block
// is moved into it and freed, so that every byte is copied once at most.
class StringTarget {
 public:
  StringTarget(std::string& out, size_t expected) : out_(out), expected_(expected) {}
  void start(char** at, char** end) {
    if (expected_ == 0) {
      add_block(kBlockSize, at, end);
      return;
    }
    // The string takes its room a step at a time, so that what the printing does not reach of
    // the size expected costs no memory: each step's pages made resident at once, before resize
    // writes them.
    out_.reserve(std::max(expected_, kBlockSize));
    *at = out_.data();
    *end = *at;
    grow(at, end, kBlockSize);
  }
  void make_room(char** at, char** end, size_t wanted) {
    if (blocks_.empty() && expected_ != 0 && grow(at, end, wanted)) return;
    close(*at);
    const size_t last = blocks_.empty() ? kBlockSize / 2 : blocks_.back().size;
    add_block(std::max(wanted, std::min(2 * last, kLargestBlock)), at, end);
  }
  bool finish(char* at) {
    close(at);
    out_.resize(in_string_);
    if (blocks_.empty()) return true;
    size_t total = in_string_;
    for (const Block& block : blocks_) total += block.used;
    out_.reserve(total);
    for (Block& block : blocks_) {
      out_.append(block.data.get(), block.used);
      block.data.reset();
    }
    return true;
  }

 private:
  static constexpr size_t kLargestBlock = 1024 * 1024;
  struct Block {
    std::unique_ptr<char[]> data;
    size_t size;
    size_t used;
  };
  // Lengthens the string by a step, or by `wanted` when more, within its capacity; false when
  // that has no room for `wanted` more after `*at`.
  bool grow(char** at, char** end, size_t wanted) {
    const size_t used = *at - out_.data();
    const size_t size = std::min(out_.capacity(), out_.size() + std::max(wanted, kStringStep));
    if (size < used + wanted) return false;
    populate(out_.data() + out_.size(), size - out_.size(), false);
    out_.resize(size);
    *at = out_.data() + used;
    *end = out_.data() + size;
    return true;
  }
  static constexpr size_t kStringStep = 256 * 1024;
  // Records how much of the current room was used.
  void close(char* at) {
    if (!blocks_.empty())
      blocks_.back().used = at - blocks_.back().data.get();
    else if (expected_ != 0)
      in_string_ = at - out_.data();
  }
  void add_block(size_t size, char** at, char** end) {
    blocks_.push_back(Block{std::unique_ptr<char[]>(new char[size]), size, 0});
    *at = blocks_.back().data.get();
    *end = *at + size;
  }

  std::string& out_;
  const size_t expected_;
  size_t in_string_ = 0;  // bytes printed into the string itself
  std::vector<Block> blocks_;
};

// UTF-8 into a target.
template <typename Target>
class ByteSink {
 public:
  static constexpr bool kBytes = true;  // takes UTF-8 text as it is (utf8_text)
  explicit ByteSink(Target& target) : target_(target) { target_.start(&at_, &end_); }
  void ascii(const char* text, size_t length) {
    if (length <= 16 && static_cast<size_t>(end_ - at_) >= 16) {
      // The many short pieces (names, numbers, quotes): copied in place, without a call.
      copy_short(at_, text, length);
      at_ += length;
      return;
    }
    for (;;) {
      const size_t room = static_cast<size_t>(end_ - at_);
      if (length <= room) break;
      std::memcpy(at_, text, room);
      at_ += room;
      text += room;
      length -= room;
      target_.make_room(&at_, &end_, std::min(length, kBlockSize));
    }
    std::memcpy(at_, text, length);
    at_ += length;
  }
  void ascii(char c) {
    if (at_ == end_) target_.make_room(&at_, &end_, 1);
    *at_++ = c;
  }
  void start_tag(const wchar_t* name) {
    const std::string& tag = names_.get(name).start;
    ascii(tag.data(), tag.size());
  }
  void end_tag(const wchar_t* name) {
    const std::string& tag = names_.get(name).end;
    ascii(tag.data(), tag.size());
  }
  void attribute_start(const AttributeSlot& slot) { ascii(slot.prefix.data(), slot.prefix.size()); }
  // UTF-8 text, well formed: runs of plain characters are copied as they are, and a character
  // that XML cannot carry is left out.
  void utf8_text(const char* data, size_t length) {
    size_t at = 0;
    while (at < length) {
      // A chunk at a time, with room for its longest form (a character may reach past its end).
      const size_t chunk_end = at + std::min(length - at, kChunk);
      if (static_cast<size_t>(end_ - at_) < kChunkRoom) target_.make_room(&at_, &end_, kChunkRoom);
      char* out = at_;
      while (at < chunk_end) {
        const size_t run = copy_plain_utf8(data + at, chunk_end - at, out);
        at += run;
        out += run;
        if (at == chunk_end) break;
        const auto c = static_cast<unsigned char>(data[at]);
        if (c < 0x80) {
          ++at;
          if (const char* ref = reference(c)) {
            const size_t n = std::strlen(ref);
            std::memcpy(out, ref, n);
            out += n;
          }
          continue;
        }
        const size_t start = at;
        if (xml_char(next_utf8(data, length, &at))) {
          std::memcpy(out, data + start, at - start);
          out += at - start;
        }
      }
      at_ = out;
    }
  }
#if wxUSE_UNICODE_UTF8
  // The member's bytes, read in place.
  void text(const wxString& value) {
    const std::string_view bytes = utf8_view(value);
    utf8_text(bytes.data(), bytes.size());
  }
#else
  void text(const wxString& value) {
    const wchar_t* const text = value.wc_str();
    const size_t length = value.length();
    size_t at = 0;
    while (at < length) {
      // A chunk at a time, with room for its longest form (a surrogate pair may reach past its
      // end).
      const size_t chunk_end = at + std::min(length - at, kChunk);
      if (static_cast<size_t>(end_ - at_) < kChunkRoom) target_.make_room(&at_, &end_, kChunkRoom);
      char* out = at_;
      while (at < chunk_end) {
        const size_t run = narrow_plain(text + at, chunk_end - at, out);
        at += run;
        out += run;
        if (at == chunk_end) break;
        const uint32_t c = next_wide(text, length, &at);
        if (const char* ref = reference(c)) {
          const size_t n = std::strlen(ref);
          std::memcpy(out, ref, n);
          out += n;
        } else if (xml_char(c)) {
          out += encode_utf8(c, out);
        }
      }
      at_ = out;
    }
  }
#endif
  bool flush() { return target_.finish(at_); }

 private:
  static constexpr size_t kChunk = 4096;  // units of a value converted at once
  static constexpr size_t kChunkRoom = kMaxCharBytes * (kChunk + 4);
  static_assert(kChunkRoom <= kBlockSize, "a chunk fits an empty block");

  Target& target_;
  char* at_;
  char* end_;
  NameCache names_;
};

#if wxUSE_UNICODE_UTF8

// UTF-8 into a wxString or a text stream, a block at a time. A block is cut only between whole
// characters: the bytes of a character that its end cut short begin the next block.
class TextTarget {
 public:
  explicit TextTarget(wxString& text) : text_(&text), block_(new char[kBlockSize]) {}
  explicit TextTarget(wxTextOutputStream& stream)
      : stream_(&stream), block_(new char[kBlockSize]) {}
  void start(char** at, char** end) {
    *at = block_.get() + carried_;
    *end = block_.get() + kBlockSize;
  }
  void make_room(char** at, char** end, size_t /*wanted*/) {
    write(*at);
    start(at, end);
  }
  bool finish(char* at) {
    write(at);
    return true;
  }

 private:
  void write(char* at) {
    const size_t used = at - block_.get();
    size_t whole = used;
    for (size_t back = 1; back <= 3 && back <= used; ++back) {
      const auto c = static_cast<unsigned char>(block_[used - back]);
      if (c < 0x80) break;
      if (c >= 0xC0) {
        const size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        if (length > back) whole = used - back;
        break;
      }
    }
    if (whole) {
      const wxString piece = wxString::FromUTF8Unchecked(block_.get(), whole);
      if (text_)
        text_->append(piece);
      else
        stream_->WriteString(piece);
    }
    carried_ = used - whole;
    std::memmove(block_.get(), block_.get() + whole, carried_);
  }

  wxString* text_ = nullptr;
  wxTextOutputStream* stream_ = nullptr;
  std::unique_ptr<char[]> block_;
  size_t carried_ = 0;
};

// A wxString or a text stream takes the bytes of a printing.
using TextSink = ByteSink<TextTarget>;

#else

// Counts the wide characters a printing gives, writing nothing: the size to reserve for a wide
// text, which would otherwise be copied into fresh memory several times as it grows.
class CountSink {
 public:
  static constexpr bool kBytes = false;
  void ascii(const char*, size_t length) { count_ += length; }
  void ascii(char) { ++count_; }
  void start_tag(const wchar_t* name) { count_ += 1 + std::wcslen(name); }
  void end_tag(const wchar_t* name) { count_ += 4 + std::wcslen(name); }
  void attribute_start(const AttributeSlot& slot) { count_ += 3 + std::wcslen(slot.name); }
  void text(const wxString& value) {
    const wchar_t* const text = value.wc_str();
    const size_t length = value.length();
    size_t at = 0;
    while (at < length) {
      const size_t run = plain_run(text + at, length - at);
      count_ += run;
      at += run;
      if (at == length) break;
      const size_t start = at;
      const uint32_t c = next_wide(text, length, &at);
      if (const char* ref = reference(c))
        count_ += std::strlen(ref);
      else if (xml_char(c))
        count_ += at - start;
    }
  }
  size_t count() const { return count_; }

 private:
  size_t count_ = 0;
};

// Wide characters into a wxString, or block by block into a text stream.
class WideSink {
 public:
  static constexpr bool kBytes = false;
  explicit WideSink(wxString& target) : target_(&target), buffer_(new wchar_t[kCapacity]) {}
  explicit WideSink(wxTextOutputStream& stream)
      : stream_(&stream), buffer_(new wchar_t[kCapacity]) {}
  void ascii(const char* text, size_t length) {
    if (kCapacity - used_ < length) {
      flush();
      if (length > kCapacity) {
        for (size_t i = 0; i < length; i += kCapacity)
          ascii(text + i, std::min(kCapacity, length - i));
        return;
      }
    }
    wchar_t* out = buffer_.get() + used_;
    for (size_t i = 0; i < length; ++i) out[i] = static_cast<unsigned char>(text[i]);
    used_ += length;
  }
  void ascii(char c) { ascii(&c, 1); }
  void start_tag(const wchar_t* name) {
    ascii('<');
    wide(name, std::wcslen(name));
  }
  void end_tag(const wchar_t* name) {
    ascii("</", 2);
    wide(name, std::wcslen(name));
    ascii(">\n", 2);
  }
  void attribute_start(const AttributeSlot& slot) {
    ascii(' ');
    wide(slot.name, std::wcslen(slot.name));
    ascii("=\"", 2);
  }
  void text(const wxString& value) {
    const wchar_t* const text = value.wc_str();
    const size_t length = value.length();
    size_t at = 0;
    while (at < length) {
      // Characters that stand for themselves are copied as they are, a run at a time.
      const size_t run = plain_run(text + at, length - at);
      wide(text + at, run);
      at += run;
      if (at == length) break;
      const size_t start = at;
      const uint32_t c = next_wide(text, length, &at);
      if (const char* ref = reference(c))
        ascii(ref, std::strlen(ref));
      else if (xml_char(c))
        wide(text + start, at - start);
    }
  }
  bool flush() {
    if (used_ == 0) return true;
    if (target_) {
      target_->append(buffer_.get(), used_);
    } else {
      stream_->WriteString(wxString(buffer_.get(), used_));
    }
    used_ = 0;
    return true;
  }

 private:
  static constexpr size_t kCapacity = 16 * 1024;
  void wide(const wchar_t* text, size_t length) {
    if (kCapacity - used_ < length) {
      flush();
      if (length > kCapacity) {
        if (target_)
          target_->append(text, length);
        else
          stream_->WriteString(wxString(text, length));
        return;
      }
    }
    std::memcpy(buffer_.get() + used_, text, length * sizeof(wchar_t));
    used_ += length;
  }

  wxString* target_ = nullptr;
  wxTextOutputStream* stream_ = nullptr;
  std::unique_ptr<wchar_t[]> buffer_;
  size_t used_ = 0;
};

using TextSink = WideSink;

#endif

// The value and its closing quote.
template <typename Sink>
void print_value(Sink& sink, const XMLObject& object, const AttributeSlot& slot) {
  char digits[24];
  char* end;
  switch (slot.kind) {
    case Kind::Flag:
    case Kind::FlagNoDefault:
      if (*Access::member<bool>(object, slot.offset))
        sink.ascii("true\"", 5);
      else
        sink.ascii("false\"", 6);
      return;
    case Kind::Integer:
      end = std::to_chars(digits, digits + sizeof digits - 1,
                          *Access::member<int>(object, slot.offset))
                .ptr;
      break;
    case Kind::LongInteger:
      end = std::to_chars(digits, digits + sizeof digits - 1,
                          *Access::member<long long>(object, slot.offset))
                .ptr;
      break;
    case Kind::Text:
    default:
      sink.text(*Access::member<wxString>(object, slot.offset));
      sink.ascii('"');
      return;
  }
  *end++ = '"';
  sink.ascii(digits, end - digits);
}

// ` name="value"` for each printed attribute; whether any was printed.
template <typename Sink>
bool print_attributes(Sink& sink, const XMLObject& object, bool with_null) {
  const Schema& schema = Access::schema(object);
  bool any = false;
  for (size_t i = 0; i < schema.attributes.size(); ++i) {
    const AttributeSlot& slot = schema.attributes[i];
    if (!Access::printed(object, slot, i, with_null)) continue;
    sink.attribute_start(slot);
    print_value(sink, object, slot);
    any = true;
  }
  return any;
}

bool has_printed_attribute(const XMLObject& object, bool with_null) {
  const Schema& schema = Access::schema(object);
  for (size_t i = 0; i < schema.attributes.size(); ++i)
    if (Access::printed(object, schema.attributes[i], i, with_null)) return true;
  return false;
}

template <typename Sink>
void indent(Sink& sink, unsigned depth) {
  sink.ascii(kBlanks, 2 * (depth < kMaxIndentLevels ? depth : kMaxIndentLevels));
}

struct PrintOptions {
  bool with_null;
  bool before_print;  // call BeforePrint on each object (not from the const printers)
};

// Lists that a parsing left in their document (Deferred), whose elements have no hooks
// (ElementsArePlain) and are leaves (no child objects), are printed from the document
// itself by sinks of UTF-8: each element node as the element it would make prints, from a
// default element of the list's class and the node's attributes converted as parsing converts
// them (convert_value), without building the element. The list stays as it was.
class DocumentLists {
 public:
  // A list's element class: a default element, and the element name as parsing matches it.
  struct Class {
    std::unique_ptr<XMLObject> prototype;  // null when the elements are no leaves
    std::string item;                      // UTF-8
    bool item_valid = false;               // false: no node can match it
  };

  // The class of a list that prints from its document, or null.
  const Class* from_document(const XMLObjectList& list) {
    if (!Access::deferred(list) || !list.ElementsArePlain()) return nullptr;
    const std::type_info& type = typeid(list);
    for (const auto& [known, entry] : classes_)
      if (*known == type) return entry->prototype ? entry.get() : nullptr;
    auto entry = std::make_unique<Class>();
    entry->prototype.reset(list.CreateListElement());
    if (entry->prototype &&
        (entry->prototype->IsCollection() || !Access::schema(*entry->prototype).children.empty()))
      entry->prototype.reset();
    // As take_children's names: a name with a code point beyond Unicode matches no node.
    const wchar_t* name = list.ChildElementName();
    const size_t length = std::wcslen(name);
    entry->item_valid = true;
    for (size_t at = 0; at < length && entry->item_valid;) {
      const uint32_t code = next_wide(name, length, &at);
      char bytes[4];
      if (code > 0x10FFFF)
        entry->item_valid = false;
      else
        entry->item.append(bytes, encode_utf8(code, bytes));
    }
    classes_.emplace_back(&type, std::move(entry));
    return classes_.back().second->prototype ? classes_.back().second.get() : nullptr;
  }

  // The first node from `node` on that makes an element of the class, or a null node.
  static pugi::xml_node next_item(pugi::xml_node node, const Class& of) {
    if (!of.item_valid) return pugi::xml_node();
    for (; node; node = node.next_sibling())
      if (node.type() == pugi::node_element && of.item == node.name()) return node;
    return pugi::xml_node();
  }

  // Whether the list has elements, built or in its document.
  static bool has_elements(const XMLObjectList& list, const Class& of) {
    return !Access::built(list).IsEmpty() ||
           next_item(Access::deferred(list)->node.first_child(), of);
  }

  // Prints the element that `node` makes, at level `depth`; nothing when it is left out (no
  // attribute printed and the class does not always print).
  // `overrides` (or null): values that members take in place of the node's, from the one at
  // `*next_override` on (XMLObjectList::EditWaitingTexts).
  template <typename Sink>
  void print(Sink& sink, const Class& of, ValueCheck check, pugi::xml_node node, unsigned depth,
             bool with_null, const TextOverrides* overrides, size_t* next_override) {
    const XMLObject& prototype = *of.prototype;
    const Schema& schema = Access::schema(prototype);
    const size_t count = schema.attributes.size();
    taken_.assign(count, 0);
    values_.resize(count);
    defaults_.resize(count);
    // The node's attributes in order, as take_attributes takes them: the last that converts
    // wins; a name that no attribute has, or a value that does not convert, changes nothing.
    size_t hint = 0;
    for (pugi::xml_attribute attribute = node.first_attribute(); attribute;
         attribute = attribute.next_attribute()) {
      const int index = schema.find(attribute.name(), hint);
      if (index < 0) continue;
      hint = static_cast<size_t>(index) + 1;
      ConvertedValue value;
      if (convert_value(schema.attributes[index], attribute.value(), check, &value)) {
        taken_[index] = 1;
        values_[index] = value;
      }
    }
    // A changed text is its base (the node's value, or the default element's) with changes.
    changed_.assign(count, nullptr);
    if (overrides) {
      overrides->for_node(node, next_override, [&](const TextOverrides::Entry& entry) {
        const size_t i = static_cast<size_t>(entry.attribute);
        if (!taken_[i]) {
          std::string& base = defaults_[i];
          base.clear();
          utf8_of(*Access::member<wxString>(prototype, schema.attributes[i].offset), base);
          values_[i] = ConvertedValue{0, base.data(), base.size()};
          taken_[i] = 1;
        }
        changed_[i] = &entry;
      });
    }
    // The attributes printed, as Access::printed decides for the element.
    printed_.clear();
    for (size_t i = 0; i < count; ++i) {
      const AttributeSlot& slot = schema.attributes[i];
      if (!taken_[i]) {
        if (Access::printed(prototype, slot, i, with_null)) printed_.push_back(i);
        continue;
      }
      ConvertedValue value = values_[i];
      if (changed_[i]) value.length = overrides->size(*changed_[i], value.length);
      if (slot.printed && (!slot.omit_default || differs(slot, value))) printed_.push_back(i);
    }
    if (printed_.empty() && !prototype.AlwaysPrint()) return;
    indent(sink, depth);
    sink.start_tag(prototype.GetElementName());
    for (size_t i : printed_) {
      const AttributeSlot& slot = schema.attributes[i];
      sink.attribute_start(slot);
      if (changed_[i]) {
        overrides->for_pieces(
            *changed_[i], std::string_view(values_[i].text, values_[i].length),
            [&sink](std::string_view piece) { sink.utf8_text(piece.data(), piece.size()); });
        sink.ascii('"');
      } else if (taken_[i])
        print_converted(sink, slot, values_[i]);
      else
        print_value(sink, prototype, slot);
    }
    sink.ascii("/>\n", 3);
  }

 private:
  static bool differs(const AttributeSlot& slot, const ConvertedValue& value) {
    switch (slot.kind) {
      case Kind::Flag:
      case Kind::FlagNoDefault:
        return (value.number != 0) != (slot.default_value != 0);
      case Kind::Integer:
      case Kind::LongInteger:
        return value.number != slot.default_value;
      case Kind::Text:
        break;
    }
    return value.length != 0;
  }

  template <typename Sink>
  static void print_converted(Sink& sink, const AttributeSlot& slot, const ConvertedValue& value) {
    switch (slot.kind) {
      case Kind::Flag:
      case Kind::FlagNoDefault:
        if (value.number)
          sink.ascii("true\"", 5);
        else
          sink.ascii("false\"", 6);
        return;
      case Kind::Integer:
      case Kind::LongInteger: {
        char digits[24];
        char* end = std::to_chars(digits, digits + sizeof digits - 1, value.number).ptr;
        *end++ = '"';
        sink.ascii(digits, end - digits);
        return;
      }
      case Kind::Text:
        break;
    }
    sink.utf8_text(value.text, value.length);
    sink.ascii('"');
  }

  std::vector<std::pair<const std::type_info*, std::unique_ptr<Class>>> classes_;
  std::vector<uint8_t> taken_;
  std::vector<ConvertedValue> values_;
  std::vector<const TextOverrides::Entry*> changed_;
  std::vector<std::string> defaults_;  // texts of the default element that changes apply to
  std::vector<size_t> printed_;
};

// Whether `object` has child objects (for a list printed from its document, without building
// its elements).
bool has_children(const XMLObject& object, DocumentLists* lists) {
  if (!object.IsCollection()) return !Access::schema(object).children.empty();
  const auto& list = static_cast<const XMLObjectList&>(object);
  if (lists)
    if (const DocumentLists::Class* of = lists->from_document(list))
      return DocumentLists::has_elements(list, *of);
  return !list.Children().IsEmpty();
}

enum class Opened { kLeftOut, kClosed, kOpen };

// Prints the start tag of `object` (with "/>" when it has no children).
template <typename Sink>
Opened open_element(Sink& sink, XMLObject& object, unsigned depth, bool may_leave_out,
                    const PrintOptions& options, DocumentLists* lists) {
  if (options.before_print) object.BeforePrint();
  const bool children = has_children(object, lists);
  if (may_leave_out && !object.AlwaysPrint() && !children &&
      !has_printed_attribute(object, options.with_null))
    return Opened::kLeftOut;
  indent(sink, depth);
  sink.start_tag(object.GetElementName());
  print_attributes(sink, object, options.with_null);
  if (!children) {
    sink.ascii("/>\n", 3);
    return Opened::kClosed;
  }
  sink.ascii(">\n", 2);
  return Opened::kOpen;
}

// Prints `top` and its subtree at level `depth`.
template <typename Sink>
void print_tree(Sink& sink, XMLObject& top, unsigned depth, bool may_leave_out,
                const PrintOptions& options) {
  struct Frame {
    XMLObject* object;
    unsigned depth;
    const XMLObjectList::Node* node;  // a list's next element
    size_t index;                     // an element's next child
    // A list printed from its document: its class, the next node to look at there, and the
    // document (kept, should a hook build the list meanwhile) and what its values need.
    const DocumentLists::Class* of;
    pugi::xml_node pending;
    std::shared_ptr<KeptDocument> document;
    ValueCheck check;
    std::shared_ptr<const TextOverrides> overrides;
    size_t next_override;
  };
  DocumentLists document_lists;
  DocumentLists* const lists = Sink::kBytes ? &document_lists : nullptr;
  if (open_element(sink, top, depth, may_leave_out, options, lists) != Opened::kOpen) return;
  std::vector<Frame> stack;
  auto push = [&stack, lists](XMLObject* object, unsigned level) {
    Frame frame{object,           level,   nullptr,           0,       nullptr,
                pugi::xml_node(), nullptr, ValueCheck::kFull, nullptr, 0};
    if (object->IsCollection()) {
      auto* list = static_cast<XMLObjectList*>(object);
      frame.of = lists ? lists->from_document(*list) : nullptr;
      if (frame.of) {
        const Deferred& deferred = *Access::deferred(*list);
        frame.node = Access::built(*list).GetFirst();
        frame.pending = deferred.node.first_child();
        frame.document = deferred.document;
        frame.check = deferred.check;
        frame.overrides = deferred.overrides;
      } else {
        frame.node = list->Children().GetFirst();
      }
    }
    stack.push_back(frame);
  };
  push(&top, depth);
  while (!stack.empty()) {
    Frame& frame = stack.back();
    XMLObject* child = nullptr;
    if (frame.object->IsCollection()) {
      if (frame.node) {
        child = frame.node->GetData();
        frame.node = frame.node->GetNext();
      } else if (frame.pending) {
        const pugi::xml_node item = DocumentLists::next_item(frame.pending, *frame.of);
        if (item) {
          frame.pending = item.next_sibling();
          if constexpr (Sink::kBytes)
            document_lists.print(sink, *frame.of, frame.check, item, frame.depth + 1,
                                 options.with_null, frame.overrides.get(), &frame.next_override);
          continue;
        }
        frame.pending = pugi::xml_node();
      }
    } else {
      const auto& children = Access::schema(*frame.object).children;
      if (frame.index < children.size())
        child = Access::child(*frame.object, children[frame.index++]);
    }
    if (child) {
      const unsigned level = frame.depth + 1;
      if (open_element(sink, *child, level, true, options, lists) == Opened::kOpen)
        push(child, level);
      continue;
    }
    indent(sink, frame.depth);
    sink.end_tag(frame.object->GetElementName());
    stack.pop_back();
  }
}

template <typename Sink>
void print_document(Sink& sink, XMLObject& object, unsigned depth, bool with_null) {
  if (depth == 0) sink.ascii(kDeclaration, sizeof kDeclaration - 1);
  print_tree(sink, object, depth, false, PrintOptions{with_null, true});
}

}  // namespace

// Out of memory (a huge tree) ends a printing with a failure rather than an exception.

bool XMLObject::ToXML(wxOutputStream& out, unsigned int depth, bool withNull) {
  try {
    StreamTarget target(out);
    ByteSink<StreamTarget> sink(target);
    print_document(sink, *this, depth, withNull);
    return sink.flush() && out.IsOk();
  } catch (const std::bad_alloc&) {
    return false;
  }
}

#if wxUSE_UNICODE_UTF8

bool XMLObject::ToXML(wxTextOutputStream& out, unsigned int depth, bool withNull) {
  try {
    TextTarget target(out);
    TextSink sink(target);
    print_document(sink, *this, depth, withNull);
    return sink.flush();
  } catch (const std::bad_alloc&) {
    return false;
  }
}

wxString XMLObject::toString(bool withNull) {
  try {
    // The UTF-8 bytes are the string's own form.
    const std::string text = toUTF8(withNull);
    return text.empty() ? wxString() : wxString::FromUTF8Unchecked(text);
  } catch (const std::bad_alloc&) {
    return wxString();  // never a text cut short
  }
}

#else

bool XMLObject::ToXML(wxTextOutputStream& out, unsigned int depth, bool withNull) {
  try {
    WideSink sink(out);
    print_document(sink, *this, depth, withNull);
    return sink.flush();
  } catch (const std::bad_alloc&) {
    return false;
  }
}

wxString XMLObject::toString(bool withNull) {
  try {
    wxString text;
    {
      // The size first, so that the text is made once at its size rather than copied as it
      // grows; without BeforePrint, so that the hooks run once, in the printing itself.
      CountSink counter;
      counter.ascii(kDeclaration, sizeof kDeclaration - 1);
      print_tree(counter, *this, 0, false, PrintOptions{withNull, false});
      text.reserve(counter.count());
    }
    WideSink sink(text);
    print_document(sink, *this, 0, withNull);
    sink.flush();
    return text;
  } catch (const std::bad_alloc&) {
    return wxString();  // never a text cut short
  }
}

#endif

std::string XMLObject::toUTF8(bool withNull, size_t expectedSize) {
  try {
    std::string text;
    StringTarget target(text, expectedSize);
    ByteSink<StringTarget> sink(target);
    print_document(sink, *this, 0, withNull);
    sink.flush();
    return text;
  } catch (const std::bad_alloc&) {
    return std::string();  // never a text cut short
  }
}

void XMLObject::PrintAttributes(wxTextOutputStream& out, bool withNull) const {
#if wxUSE_UNICODE_UTF8
  TextTarget target(out);
  TextSink sink(target);
#else
  TextSink sink(out);
#endif
  print_attributes(sink, *this, withNull);
  sink.flush();
}

void XMLObject::PrintChildElements(wxTextOutputStream& out, unsigned int depth,
                                   bool withNull) const {
#if wxUSE_UNICODE_UTF8
  TextTarget target(out);
  TextSink sink(target);
#else
  TextSink sink(out);
#endif
  const PrintOptions options{withNull, false};
  auto* self = const_cast<XMLObject*>(this);  // printing changes nothing without BeforePrint
  if (IsCollection()) {
    for (XMLObject* element : static_cast<const XMLObjectList*>(this)->Children())
      print_tree(sink, *element, depth, true, options);
  } else {
    for (ptrdiff_t offset : Access::schema(*self).children)
      print_tree(sink, *Access::child(*self, offset), depth, true, options);
  }
  sink.flush();
}

}  // namespace QvaCore
