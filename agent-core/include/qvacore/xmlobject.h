#pragma once

// XML object classes: an element is a C++ object whose constructor declares its schema (element
// name, attributes bound to members, child objects); the library parses XML text into such a tree
// and prints the tree back. The rules of the text form are in docs/xml-objects.md.
//
// A class declares itself in its constructor, in this order: construct the base, construct the
// member children, register the attributes (set the member to its default, then AddAttribute, or
// both in one line with Bind), register the children with AddChild. For example:
//
//   class CPortSetting : public QvaCore::XMLObject {
//    public:
//     QVA_XML_ELEMENT(L"PortSetting")
//     CPortSetting() : XMLObject(false, true) {
//       Bind(L"enabled", &enabled, false);
//       Bind(L"port", &port, 8080);
//       Bind(L"host", &host);
//       AddChild(&limits);
//     }
//     ~CPortSetting() override;
//     bool enabled;
//     int port;
//     wxString host;
//     CLimitSetting limits;
//   };
//
// Objects are plain data without locks: build, fill, use and destroy one on one thread. Different
// objects may be used on different threads at the same time. No operation throws except on
// exhausted memory.

#include <wx/string.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "qvacore/export.h"

class wxInputStream;
class wxOutputStream;
class wxTextOutputStream;

namespace QvaCore {

namespace xml_detail {
struct Access;
struct Deferred;
struct Schema;
struct SchemaNode;
struct Step;
}  // namespace xml_detail

// Inside a class body: the static ElementName() and the GetElementName() override (it opens a
// public section).
#define QVA_XML_ELEMENT(name)                          \
 public:                                               \
  static const wchar_t* ElementName() { return name; } \
  const wchar_t* GetElementName() const override { return name; }

// Inside the body of an XMLObjectList class: QVA_XML_ELEMENT plus the name and factory of the
// list's element class, and the making of elements in the list's own storage (used while parsing,
// unless a class derived from this one makes its elements itself).
#define QVA_XML_LIST(name, Element)                                                            \
  QVA_XML_ELEMENT(name)                                                                        \
  const wchar_t* ChildElementName() const override { return Element::ElementName(); }          \
  ::QvaCore::XMLObject* CreateListElement() const override { return new Element(); }           \
  size_t ListElementSize() const override {                                                    \
    static_assert(alignof(Element) <= alignof(std::max_align_t), "element storage alignment"); \
    using Self = std::remove_cv_t<std::remove_pointer_t<decltype(this)>>;                      \
    return typeid(*this) == typeid(Self) ? sizeof(Element) : 0;                                \
  }                                                                                            \
  ::QvaCore::XMLObject* ConstructListElement(void* storage) const override {                   \
    return new (storage) Element();                                                            \
  }

// QVA_XML_LIST for a list whose elements are plain data: constructing, filling and destroying
// one has no effect outside it. When neither the element class nor the list takes over a parsing
// or printing hook (found out here), a parsing from bytes leaves the elements in the document
// until they are first used, and printing prints them from there (docs/xml-objects.md).
#define QVA_XML_PLAIN_LIST(name, Element)                                                      \
  QVA_XML_LIST(name, Element)                                                                  \
  bool ElementsArePlain() const override {                                                     \
    using Self = std::remove_cv_t<std::remove_pointer_t<decltype(this)>>;                      \
    return ::QvaCore::xml_detail::without_hooks<Element>() &&                                  \
           ::QvaCore::xml_detail::without_list_hooks<Self>() && typeid(*this) == typeid(Self); \
  }

class QVACORE_EXPORT XMLObject {
 public:
  // The primitive type of an attribute's member, as EnumAttributes reports it.
  enum class AttributeType { Flag, Integer, LongInteger, Text };

  // Callbacks of EnumAttributes and EnumChildObjects; return false to stop the enumeration.
  // `value` points to the member: bool, int, long long or wxString after `type`.
  using AttributeCallback = bool (*)(XMLObject* object, const wchar_t* name, AttributeType type,
                                     void* value, void* user);
  using ChildCallback = bool (*)(XMLObject* object, XMLObject* child, void* user);

  // alwaysPrint: print the element even when it prints no attribute and has no child; with
  //   false such an element is left out of its parent's text.
  // defaultsSet: an attribute registered with a default holds a value from the start (not null)
  //   and is printed; with false every attribute starts null and is printed once it is set.
  explicit XMLObject(bool alwaysPrint = false, bool defaultsSet = true);
  XMLObject(const XMLObject&) = delete;
  XMLObject& operator=(const XMLObject&) = delete;

  virtual ~XMLObject();

  // Registers `child` as the next child element. For an element, `child` is one of its members
  // (not owned). For a list, it is a heap element that the list takes over.
  virtual void AddChild(XMLObject* child);
  // Calls `callback` for each registered attribute in registration order; false when stopped.
  virtual bool EnumAttributes(AttributeCallback callback, void* user);
  // Calls `callback` for each child object in order (a list: its elements); false when stopped.
  virtual bool EnumChildObjects(ChildCallback callback, void* user);
  // The element name; a constant that lives as long as the program.
  virtual const wchar_t* GetElementName() const = 0;
  // Whether the object has child objects (a list: elements).
  virtual bool HasChildElements() const;
  virtual bool IsCollection() const;
  // The attributes as printed in the start tag: ` name="value"` for each printed one. withNull:
  // print null attributes too, with their member's current value.
  virtual void PrintAttributes(wxTextOutputStream& out, bool withNull) const;
  // The child elements as printed inside this element, each at indentation level `depth`.
  virtual void PrintChildElements(wxTextOutputStream& out, unsigned int depth, bool withNull) const;
  // Every attribute back to its default and initial null state, every child likewise; a list
  // deletes its elements.
  virtual void SetToDefaults();
  // Prints the element and everything below it at indentation level `depth`; at level 0 the XML
  // declaration comes first. Calls BeforePrint on each object. False when the stream failed.
  virtual bool ToXML(wxOutputStream& out, unsigned int depth, bool withNull);
  virtual bool ToXML(wxTextOutputStream& out, unsigned int depth, bool withNull);
  // Called on each object just before ToXML or toString prints it.
  virtual void BeforePrint();
  // A list deletes its elements; an element owns nothing to delete.
  virtual void DeleteChildren();
  // Whether `name` is this object's element name.
  virtual bool ElementNameMatches(const wxString& name);
  // Parsing hooks, called after the attributes of this object's start tag were taken over and
  // after its end tag.
  virtual void EndAttributes();
  virtual void EndElement();
  // The child object that receives a child element named `name`, or null. A list makes, adds and
  // returns a new element when `name` is its element name.
  virtual XMLObject* FindChildElement(const wxString& name);
  // Parsing hooks for an attribute that no registered attribute takes and for a child element
  // that no child takes. The default ignores them (they are not printed again).
  virtual void OnUnhandledAttribute(const wxString& name, const wxString& value);
  virtual void OnUnhandledChildElement(const wxString& name);
  // Sets every attribute registered as `name` from its text form, as parsing does. False when no
  // attribute is registered under that name (OnUnhandledAttribute is called then) or the value
  // does not convert (the members are left as they were).
  virtual bool SetAttribute(const wxString& name, const wxString& value);

  // Parses `text` into this object. The document element must be named `rootName`, or this
  // object's element name when it is null. False (and the object untouched) when the text is not
  // well-formed XML or its root has another name.
  bool FromXML(const wxString& text, const char* rootName);
  // As above from a byte stream, read once to its end; the encoding is detected from a byte order
  // mark or the XML declaration (UTF-8 when neither says otherwise).
  bool FromXML(wxInputStream& in, const char* rootName);
  // As above from the UTF-8 text `utf8[0, length)`, which must be strict UTF-8 throughout: when it
  // is not, the result is false and the object untouched, as for the empty text. Valid text is
  // taken as FromXML(wxString) takes the same characters, without making a wide copy of it.
  bool FromXML(const char* utf8, size_t length, const char* rootName);
  // The whole tree as XML text (ToXML at level 0).
  wxString toString(bool withNull);
  // The UTF-8 bytes of toString(withNull), printed straight into a byte string; empty when memory
  // ran out. expectedSize: the size the caller expects (say, of the document parsed), or 0; while
  // the printing fits it, it is written into the result in place, with no copy.
  std::string toUTF8(bool withNull, size_t expectedSize = 0);

  // Marks the attribute bound to `member` null or not null. False when no attribute is bound to
  // `member`.
  bool SetAttributeNull(const void* member, bool isNull);
  // Whether the attribute bound to `member` is null; true when none is bound to it.
  bool IsAttributeNull(const void* member) const;

  // Flags given to the constructor.
  bool AlwaysPrint() const { return always_print_; }
  bool DefaultsSet() const { return defaults_set_; }

 protected:
  // Registration: binds the attribute `name` (a constant that lives as long as the program) to
  // `member`, a member of this object. The member is not changed, except by the flag overload
  // without default, which starts the member at false and the attribute null. omitDefault: print
  // the attribute only when its value differs from the default.
  void AddAttribute(const wchar_t* name, bool* member, bool defaultValue);
  void AddAttribute(const wchar_t* name, bool* member);
  void AddAttribute(const wchar_t* name, int* member, int defaultValue, bool omitDefault);
  void AddAttribute(const wchar_t* name, long long* member, long long defaultValue,
                    bool omitDefault);
  void AddAttribute(const wchar_t* name, wxString* member, bool omitDefault);

  // Sets the member to its default and registers it: the two steps in one line.
  void Bind(const wchar_t* name, bool* member, bool defaultValue) {
    *member = defaultValue;
    AddAttribute(name, member, defaultValue);
  }
  void Bind(const wchar_t* name, int* member, int defaultValue) {
    *member = defaultValue;
    AddAttribute(name, member, defaultValue, false);
  }
  void Bind(const wchar_t* name, long long* member, long long defaultValue) {
    *member = defaultValue;
    AddAttribute(name, member, defaultValue, false);
  }
  void Bind(const wchar_t* name, wxString* member) {
    if (!member->empty()) member->clear();  // a new member is empty: no call into wxString
    AddAttribute(name, member, false);
  }

 private:
  friend struct xml_detail::Access;

  void Register(const xml_detail::Step& step);
  void RegisterStep(const xml_detail::Step& step);
  void RegisterAttribute(const xml_detail::Step& step, size_t index);

  const xml_detail::SchemaNode* node_ = nullptr;  // the shared schema, or
  xml_detail::Schema* own_ = nullptr;             // a schema of this object alone
  uint64_t null_bits_ = 0;                        // attributes 0 to 63
  std::unique_ptr<uint64_t[]> more_null_bits_;    // attributes from 64 on
  bool always_print_;
  bool defaults_set_;
};

// A list element: its children are all of one element class, made by AppendNewElement while a
// document is parsed, kept in document order and owned by the list.
class QVACORE_EXPORT XMLObjectList : public XMLObject {
 public:
  // One link of the chain of elements.
  class Node {
   public:
    Node* GetNext() const { return next_; }
    XMLObject* GetData() const { return data_; }

   private:
    friend class XMLObjectList;
    XMLObject* data_;
    Node* next_;
    bool in_place_;  // the element lives in the list's storage rather than on its own
  };

  // The elements in order: GetFirst() and Node::GetNext(), or a range-for over the elements.
  class NodeList {
   public:
    class iterator {
     public:
      explicit iterator(const Node* node) : node_(node) {}
      XMLObject* operator*() const { return node_->GetData(); }
      iterator& operator++() {
        node_ = node_->GetNext();
        return *this;
      }
      bool operator!=(const iterator& other) const { return node_ != other.node_; }

     private:
      const Node* node_;
    };
    Node* GetFirst() const { return first_; }
    size_t GetCount() const { return count_; }
    bool IsEmpty() const { return count_ == 0; }
    iterator begin() const { return iterator(first_); }
    iterator end() const { return iterator(nullptr); }

   private:
    friend class XMLObjectList;
    Node* first_ = nullptr;
    Node* last_ = nullptr;
    size_t count_ = 0;
  };

  explicit XMLObjectList(bool alwaysPrint = true, bool defaultsSet = false);
  ~XMLObjectList() override;

  // Appends `child`, which must come from new; the list deletes it. Null is ignored.
  void AddChild(XMLObject* child) override;
  bool EnumChildObjects(ChildCallback callback, void* user) override;
  bool HasChildElements() const override;
  bool IsCollection() const override;
  void SetToDefaults() override;
  bool ToXML(wxOutputStream& out, unsigned int depth, bool withNull) override {
    return XMLObject::ToXML(out, depth, withNull);
  }
  bool ToXML(wxTextOutputStream& out, unsigned int depth, bool withNull) override {
    return XMLObject::ToXML(out, depth, withNull);
  }
  // Deletes the elements, however deeply lists are nested below them, without deep recursion.
  void DeleteChildren() override;
  XMLObject* FindChildElement(const wxString& name) override;

  // The element name of the list's elements.
  virtual const wchar_t* ChildElementName() const = 0;
  // A new default element of the list's element class, or null.
  virtual XMLObject* CreateListElement() const = 0;
  // Making elements in the list's own storage (QVA_XML_LIST provides both): the size of an
  // element, or 0 when elements come from CreateListElement; and constructing a default element
  // in `storage`, which has that size and the alignment of std::max_align_t.
  virtual size_t ListElementSize() const;
  virtual XMLObject* ConstructListElement(void* storage) const;
  // Whether the list's elements are plain data of its element class exactly, and neither they
  // nor the list take over a parsing or printing hook (QVA_XML_PLAIN_LIST): then a parsing from
  // bytes may leave the elements in the document until they are first used, and printing may
  // print them from there, with the same result (docs/xml-objects.md). False by default.
  virtual bool ElementsArePlain() const;

  // Appends a new default element and returns it, or null when none could be made. It lives in
  // the list's own storage when the class can construct it there, else it comes from
  // CreateListElement; either way the list owns it.
  XMLObject* AppendNewElement();

  // The elements. A list filled from a stream builds them on the first call of this or of any
  // operation on its elements (see docs/xml-objects.md).
  const NodeList& Children() const {
    if (deferred_) BuildDeferred();
    return children_;
  }

  // The changes that an edit makes to a text: stretches of its UTF-8 bytes, in ascending order,
  // not overlapping and beginning and ending between characters, each replaced by a text.
  class TextChanges {
   public:
    // Replaces value[begin, begin + length) by `text` (UTF-8 as a wxString holds it).
    void Replace(size_t begin, size_t length, std::string_view text) {
      changes_.push_back(Change{begin, length, bytes_.size(), text.size()});
      bytes_.append(text.data(), text.size());
    }

   private:
    friend struct xml_detail::Access;
    friend class XMLObjectList;
    struct Change {
      size_t begin, length;            // of the stretch replaced, in the value
      size_t text_begin, text_length;  // of its replacement, in bytes_
    };
    std::vector<Change> changes_;
    std::string bytes_;
  };

  // Rewrites a text member of the elements that still wait in their document, without building
  // them. `member` gives the member in an element of the list's class (null when it has none);
  // `edit` is called for each waiting element in document order with the member's value as
  // building would set it, in UTF-8, and returns true, with the changes of that value given to
  // `changes` (none: the value as it is), to set the member: building and printing the element
  // then give it the changed value, not null. Changes out of order or beyond the value leave it
  // unchanged. False, with nothing done, unless the list is plain (ElementsArePlain), none of
  // its elements is built and some wait, and `member` gives a text attribute: then edit the
  // elements of Children() instead.
  using TextMember = wxString* (*)(XMLObject& element);
  using TextEdit = bool (*)(void* user, std::string_view value, TextChanges* changes);
  bool EditWaitingTexts(TextMember member, TextEdit edit, void* user);
  template <typename Edit>  // bool edit(std::string_view value, TextChanges* changes)
  bool EditWaitingTexts(TextMember member, Edit& edit) {
    return EditWaitingTexts(
        member,
        [](void* user, std::string_view value, TextChanges* changes) {
          return (*static_cast<Edit*>(user))(value, changes);
        },
        &edit);
  }

 private:
  friend struct xml_detail::Access;

  void BuildDeferred() const;
  static void trim_changes(std::string_view value, size_t first, size_t bytes,
                           TextChanges* changes);
  // Room for `size` bytes (a multiple of alignof(std::max_align_t)) in the blocks of this list,
  // which are never moved and grow in size, so that the chain and the elements stay in place.
  void* Allocate(size_t size);
  Node* Link(XMLObject* element, void* node_storage, bool in_place);

  NodeList children_;
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t block_used_ = 0;                     // bytes used of the last block
  size_t block_size_ = 0;                     // its size
  xml_detail::Deferred* deferred_ = nullptr;  // the elements still to build from a document
};

// An element with an integer identifier "id" (member m_id, default 0).
class QVACORE_EXPORT CIdObject : public XMLObject {
 public:
  explicit CIdObject(bool defaultsSet = true);
  ~CIdObject() override;
  int m_id;
};

// Adds the text "name" (member m_name).
class QVACORE_EXPORT CIdNameObject : public CIdObject {
 public:
  explicit CIdNameObject(bool defaultsSet = true);
  ~CIdNameObject() override;
  wxString m_name;
};

// Adds the text "items" (member m_items): a comma-separated list of entries.
class QVACORE_EXPORT CIdNameItemsObject : public CIdNameObject {
 public:
  CIdNameItemsObject();
  ~CIdNameItemsObject() override;
  wxString m_items;
};

namespace xml_detail {

// Whether `Class` keeps XMLObject's own parsing and printing hooks: a member function that a
// class declares itself has that class in its pointer's type.
template <class Class>
constexpr bool without_hooks() {
  return std::is_same<decltype(&Class::EndAttributes), void (XMLObject::*)()>::value &&
         std::is_same<decltype(&Class::EndElement), void (XMLObject::*)()>::value &&
         std::is_same<decltype(&Class::BeforePrint), void (XMLObject::*)()>::value &&
         std::is_same<decltype(&Class::OnUnhandledAttribute),
                      void (XMLObject::*)(const wxString&, const wxString&)>::value &&
         std::is_same<decltype(&Class::OnUnhandledChildElement),
                      void (XMLObject::*)(const wxString&)>::value;
}
// The same for a list, of the hook that building its elements calls on the list itself.
template <class List>
constexpr bool without_list_hooks() {
  return std::is_same<decltype(&List::OnUnhandledChildElement),
                      void (XMLObject::*)(const wxString&)>::value;
}

}  // namespace xml_detail

}  // namespace QvaCore
