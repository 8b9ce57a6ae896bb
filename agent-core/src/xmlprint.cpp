// Printing of XML object trees. One printer walks the tree with a stack of its own (no recursion,
// however deep the tree) and writes into a sink: UTF-8 bytes for a byte stream, wide characters
// for a wxString or a text stream.

#include <wx/stream.h>
#include <wx/txtstrm.h>

#include <charconv>
#include <cstring>
#include <memory>
#include <new>
#include <string>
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

// Characters below 0x80 that stand for themselves in an attribute value.
struct PlainTable {
  bool plain[128] = {};
  constexpr PlainTable() {
    for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '&' && c != '<' && c != '>' && c != '"';
  }
};
constexpr PlainTable kPlain;

inline bool plain(uint32_t c) { return c < 0x80 && kPlain.plain[c]; }

// UTF-8 into a byte stream, in blocks.
class ByteSink {
 public:
  explicit ByteSink(wxOutputStream& out) : out_(out), buffer_(new char[kCapacity]) {}
  void ascii(const char* text, size_t length) {
    if (length > kCapacity - used_) {
      flush();
      if (length > kCapacity) return write(text, length);
    }
    std::memcpy(buffer_.get() + used_, text, length);
    used_ += length;
  }
  void ascii(char c) {
    if (used_ == kCapacity) flush();
    buffer_[used_++] = c;
  }
  void name(const wchar_t* name) {
    for (; *name; ++name) {
      const auto c = static_cast<uint32_t>(*name);
      if (c < 0x80) {
        ascii(static_cast<char>(c));
      } else if (xml_char(c)) {
        char bytes[4];
        ascii(bytes, encode_utf8(c, bytes));
      }
    }
  }
  void attribute_name(const AttributeSlot& slot) { ascii(slot.utf8.data(), slot.utf8.size()); }
  void text(const wxString& value) {
    const wchar_t* at = value.wc_str();
    const wchar_t* end = at + value.length();
    while (at < end) {
      // A run of characters that stand for themselves, narrowed in place.
      if (used_ == kCapacity) flush();
      char* out = buffer_.get() + used_;
      char* const out_end = buffer_.get() + kCapacity;
      while (at < end && out < out_end && plain(static_cast<uint32_t>(*at)))
        *out++ = static_cast<char>(*at++);
      used_ = out - buffer_.get();
      if (at == end || out == out_end) continue;
      const auto c = static_cast<uint32_t>(*at++);
      if (const char* ref = reference(c)) {
        ascii(ref, std::strlen(ref));
      } else if (xml_char(c)) {
        char bytes[4];
        ascii(bytes, encode_utf8(c, bytes));
      }
    }
  }
  bool flush() {
    if (used_) write(buffer_.get(), used_);
    used_ = 0;
    return ok_;
  }

 private:
  static constexpr size_t kCapacity = 64 * 1024;
  void write(const char* data, size_t length) {
    out_.Write(data, length);
    if (out_.LastWrite() != length) ok_ = false;
  }

  wxOutputStream& out_;
  std::unique_ptr<char[]> buffer_;
  size_t used_ = 0;
  bool ok_ = true;
};

// Wide characters into a wxString, or block by block into a text stream.
class WideSink {
 public:
  explicit WideSink(wxString& target) : target_(&target) {}
  explicit WideSink(wxTextOutputStream& stream) : stream_(&stream) {}
  void ascii(const char* text, size_t length) {
    reserve(length);
    for (size_t i = 0; i < length; ++i) buffer_[used_++] = static_cast<unsigned char>(text[i]);
  }
  void ascii(char c) { ascii(&c, 1); }
  void name(const wchar_t* name) { wide(name, std::wcslen(name)); }
  void attribute_name(const AttributeSlot& slot) { name(slot.name); }
  void text(const wxString& value) {
    const wchar_t* at = value.wc_str();
    const wchar_t* end = at + value.length();
    for (; at < end; ++at) {
      const auto c = static_cast<uint32_t>(*at);
      if (const char* ref = reference(c))
        ascii(ref, std::strlen(ref));
      else if (xml_char(c))
        wide(at, 1);
    }
  }
  bool flush() {
    if (used_ == 0) return true;
    if (target_) {
      target_->append(buffer_, used_);
    } else {
      stream_->WriteString(wxString(buffer_, used_));
    }
    used_ = 0;
    return true;
  }

 private:
  static constexpr size_t kCapacity = 4096;
  void reserve(size_t length) {
    if (used_ + length > kCapacity) flush();
  }
  void wide(const wchar_t* text, size_t length) {
    if (length > kCapacity) {
      flush();
      if (target_)
        target_->append(text, length);
      else
        stream_->WriteString(wxString(text, length));
      return;
    }
    reserve(length);
    std::memcpy(buffer_ + used_, text, length * sizeof(wchar_t));
    used_ += length;
  }

  wxString* target_ = nullptr;
  wxTextOutputStream* stream_ = nullptr;
  wchar_t buffer_[kCapacity];
  size_t used_ = 0;
};

template <typename Sink>
void print_value(Sink& sink, const XMLObject& object, const AttributeSlot& slot) {
  char digits[24];
  switch (slot.kind) {
    case Kind::Flag:
    case Kind::FlagNoDefault:
      if (*Access::member<bool>(object, slot.offset))
        sink.ascii("true", 4);
      else
        sink.ascii("false", 5);
      return;
    case Kind::Integer: {
      auto end =
          std::to_chars(digits, digits + sizeof digits, *Access::member<int>(object, slot.offset))
              .ptr;
      sink.ascii(digits, end - digits);
      return;
    }
    case Kind::LongInteger: {
      auto end = std::to_chars(digits, digits + sizeof digits,
                               *Access::member<long long>(object, slot.offset))
                     .ptr;
      sink.ascii(digits, end - digits);
      return;
    }
    case Kind::Text:
      sink.text(*Access::member<wxString>(object, slot.offset));
      return;
  }
}

// ` name="value"` for each printed attribute; whether any was printed.
template <typename Sink>
bool print_attributes(Sink& sink, const XMLObject& object, bool with_null) {
  const Schema& schema = Access::schema(object);
  bool any = false;
  for (size_t i = 0; i < schema.attributes.size(); ++i) {
    const AttributeSlot& slot = schema.attributes[i];
    if (!Access::printed(object, slot, i, with_null)) continue;
    sink.ascii(' ');
    sink.attribute_name(slot);
    sink.ascii("=\"", 2);
    print_value(sink, object, slot);
    sink.ascii('"');
    any = true;
  }
  return any;
}

bool has_children(const XMLObject& object) {
  if (object.IsCollection()) return !static_cast<const XMLObjectList&>(object).Children().IsEmpty();
  return !Access::schema(object).children.empty();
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

enum class Opened { kLeftOut, kClosed, kOpen };

// Prints the start tag of `object` (with "/>" when it has no children).
template <typename Sink>
Opened open_element(Sink& sink, XMLObject& object, unsigned depth, bool may_leave_out,
                    const PrintOptions& options) {
  if (options.before_print) object.BeforePrint();
  const bool children = has_children(object);
  if (may_leave_out && !object.AlwaysPrint() && !children &&
      !has_printed_attribute(object, options.with_null))
    return Opened::kLeftOut;
  indent(sink, depth);
  sink.ascii('<');
  sink.name(object.GetElementName());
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
  };
  if (open_element(sink, top, depth, may_leave_out, options) != Opened::kOpen) return;
  std::vector<Frame> stack;
  auto push = [&stack](XMLObject* object, unsigned level) {
    const XMLObjectList::Node* first =
        object->IsCollection() ? static_cast<XMLObjectList*>(object)->Children().GetFirst()
                               : nullptr;
    stack.push_back(Frame{object, level, first, 0});
  };
  push(&top, depth);
  while (!stack.empty()) {
    Frame& frame = stack.back();
    XMLObject* child = nullptr;
    if (frame.object->IsCollection()) {
      if (frame.node) {
        child = frame.node->GetData();
        frame.node = frame.node->GetNext();
      }
    } else {
      const auto& children = Access::schema(*frame.object).children;
      if (frame.index < children.size())
        child = Access::child(*frame.object, children[frame.index++]);
    }
    if (child) {
      const unsigned level = frame.depth + 1;
      if (open_element(sink, *child, level, true, options) == Opened::kOpen) push(child, level);
      continue;
    }
    indent(sink, frame.depth);
    sink.ascii("</", 2);
    sink.name(frame.object->GetElementName());
    sink.ascii(">\n", 2);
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
    ByteSink sink(out);
    print_document(sink, *this, depth, withNull);
    return sink.flush() && out.IsOk();
  } catch (const std::bad_alloc&) {
    return false;
  }
}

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
    WideSink sink(text);
    print_document(sink, *this, 0, withNull);
    sink.flush();
    return text;
  } catch (const std::bad_alloc&) {
    return wxString();  // never a text cut short
  }
}

void XMLObject::PrintAttributes(wxTextOutputStream& out, bool withNull) const {
  WideSink sink(out);
  print_attributes(sink, *this, withNull);
  sink.flush();
}

void XMLObject::PrintChildElements(wxTextOutputStream& out, unsigned int depth,
                                   bool withNull) const {
  WideSink sink(out);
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
