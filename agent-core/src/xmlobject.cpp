// XML object classes: registration, the shared registration tables, null states, defaults,
// enumeration, lists.

#include "qvacore/xmlobject.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <vector>

#include "xmlschema.h"

namespace QvaCore {

namespace xml_detail {

namespace {

// A class's members lie within its object; an offset beyond this means a member elsewhere,
// which would give every object steps of its own.
constexpr ptrdiff_t kMaxMemberOffset = ptrdiff_t{1} << 20;
// Classes that share a base share its nodes; more successors than this mean steps that differ
// from object to object.
constexpr int kMaxSuccessors = 64;

std::mutex trie_lock;

}  // namespace

XMLObject::AttributeType AttributeSlot::type() const {
  switch (kind) {
    case Kind::Flag:
    case Kind::FlagNoDefault:
      return XMLObject::AttributeType::Flag;
    case Kind::Integer:
      return XMLObject::AttributeType::Integer;
    case Kind::LongInteger:
      return XMLObject::AttributeType::LongInteger;
    case Kind::Text:
      break;
  }
  return XMLObject::AttributeType::Text;
}

void Schema::append(const Step& step) {
  if (step.is_child()) {
    children.push_back(step.offset);
    return;
  }
  std::string& prefix = names_.emplace_back(" ");
  append_utf8(prefix, step.name, std::wcslen(step.name));
  prefix += "=\"";
  const std::string_view utf8 = std::string_view(prefix).substr(1, prefix.size() - 3);
  AttributeSlot slot{step.name,         utf8, prefix, step.offset, step.default_value, step.kind,
                     step.omit_default, true};
  const int index_of_new = static_cast<int>(attributes.size());
  auto [first, inserted] = by_name_.emplace(slot.utf8, index_of_new);
  if (!inserted) {
    slot.printed = false;
    int last = first->second;
    while (attributes[last].next_same >= 0) last = attributes[last].next_same;
    attributes[last].next_same = index_of_new;
  }
  attributes.push_back(slot);
  if (slot.printed) index(index_of_new);
}

size_t Schema::hash(const char* name, size_t length) {
  const auto byte = [name](size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(name[at]));
  };
  if (length == 0) return 0;
  uint32_t h = static_cast<uint32_t>(length) * 0x9E3779B1u;
  h ^= byte(0) | byte(length - 1) << 8 | byte(length / 2) << 16 | byte(length * 3 / 4) << 24;
  h *= 0x85EBCA6Bu;
  return h ^ (h >> 15);
}

void Schema::index(int attribute) {
  size_t printed = 1;
  for (int i = 0; i < attribute; ++i) printed += attributes[i].printed;
  if (2 * printed > slots_.size()) {
    // Grown to twice the names at least, every printed name entered again.
    slots_.assign(std::max<size_t>(16, 2 * slots_.size()), -1);
    for (int i = 0; i < attribute; ++i)
      if (attributes[i].printed) index(i);
  }
  const std::string_view name = attributes[attribute].utf8;
  const size_t mask = slots_.size() - 1;
  for (size_t at = hash(name.data(), name.size()) & mask;; at = (at + 1) & mask) {
    if (slots_[at] < 0) {
      slots_[at] = attribute;
      return;
    }
  }
}

std::unique_ptr<Schema> Schema::copy(const Schema& from) {
  auto schema = std::make_unique<Schema>();
  for (const auto& slot : from.attributes)
    schema->append(Step{slot.name, slot.offset, slot.default_value, slot.kind, slot.omit_default});
  for (ptrdiff_t offset : from.children)
    schema->append(Step{nullptr, offset, 0, Kind::Flag, false});
  return schema;
}

int Schema::find(const char* utf8, size_t hint) const {
  const size_t length = std::strlen(utf8);
  // Names of known lengths: a comparison of lengths first, then of the bytes.
  const auto same = [utf8, length](const AttributeSlot& slot) {
    return slot.utf8.size() == length && std::memcmp(slot.utf8.data(), utf8, length) == 0;
  };
  if (hint < attributes.size() && attributes[hint].printed && same(attributes[hint]))
    return static_cast<int>(hint);
  if (slots_.empty() || length == 0) return -1;
  // The first attribute of a name, the printed one, is the one in the index.
  const size_t mask = slots_.size() - 1;
  for (size_t at = hash(utf8, length) & mask;; at = (at + 1) & mask) {
    const int attribute = slots_[at];
    if (attribute < 0) return -1;
    if (same(attributes[attribute])) return attribute;
  }
}

int Schema::find_offset(ptrdiff_t offset) const {
  for (size_t i = 0; i < attributes.size(); ++i)
    if (attributes[i].offset == offset) return static_cast<int>(i);
  return -1;
}

const Schema& SchemaNode::assemble() const {
  std::lock_guard<std::mutex> lock(trie_lock);
  if (const Schema* assembled = table.load(std::memory_order_acquire)) return *assembled;
  std::vector<const Step*> steps;
  for (const SchemaNode* node = this; node->parent; node = node->parent)
    steps.push_back(&node->step);
  auto* assembled = new Schema();
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) assembled->append(**it);
  table.store(assembled, std::memory_order_release);
  return *assembled;
}

const SchemaNode* root_node() {
  // Never destroyed: objects of static storage may still be destroyed after it would be.
  static const SchemaNode* root = new SchemaNode();
  return root;
}

const Schema& empty_schema() {
  static const Schema* empty = new Schema();
  return *empty;
}

const SchemaNode* next_node(const SchemaNode* parent, const Step& step) {
  for (const SchemaNode* node = parent->successors.load(std::memory_order_acquire); node;
       node = node->next_successor) {
    if (node->step == step) {
      const_cast<SchemaNode*>(parent)->hint.store(node, std::memory_order_release);
      return node;
    }
  }
  if (step.offset <= -kMaxMemberOffset || step.offset >= kMaxMemberOffset) return nullptr;
  std::lock_guard<std::mutex> lock(trie_lock);
  auto* writable = const_cast<SchemaNode*>(parent);
  for (const SchemaNode* node = parent->successors.load(std::memory_order_acquire); node;
       node = node->next_successor) {
    if (node->step == step) return node;
  }
  if (writable->successor_count >= kMaxSuccessors) return nullptr;
  auto* node = new SchemaNode();
  node->parent = parent;
  node->step = step;
  node->attribute_count = parent->attribute_count + (step.is_child() ? 0 : 1);
  node->next_successor = parent->successors.load(std::memory_order_relaxed);
  writable->successors.store(node, std::memory_order_release);
  ++writable->successor_count;
  writable->hint.store(node, std::memory_order_release);
  return node;
}

}  // namespace xml_detail

using xml_detail::Access;
using xml_detail::Kind;
using xml_detail::Schema;
using xml_detail::Step;

XMLObject::XMLObject(bool alwaysPrint, bool defaultsSet)
    : always_print_(alwaysPrint), defaults_set_(defaultsSet) {}

XMLObject::~XMLObject() { delete own_; }

void XMLObject::Register(const Step& step) {
  // Every object of a class makes the same steps, so the step is nearly always the successor
  // that the last object took: that case is kept short.
  if (node_ && !own_) {
    const xml_detail::SchemaNode* next = node_->hint.load(std::memory_order_acquire);
    if (next && next->step == step) {
      node_ = next;
      if (step.is_child()) return;
      const size_t index = next->attribute_count - 1;
      if (index < 64) {
        const uint64_t bit = uint64_t{1} << index;
        null_bits_ = step.kind == Kind::FlagNoDefault || !defaults_set_ ? null_bits_ | bit
                                                                        : null_bits_ & ~bit;
        return;
      }
      RegisterAttribute(step, index);
      return;
    }
  }
  RegisterStep(step);
}

void XMLObject::RegisterStep(const Step& step) {
  if (!own_) {
    const xml_detail::SchemaNode* parent = node_ ? node_ : xml_detail::root_node();
    const xml_detail::SchemaNode* next = parent->hint.load(std::memory_order_acquire);
    if (!next || !(next->step == step)) next = xml_detail::next_node(parent, step);
    if (next) {
      node_ = next;
    } else {
      own_ = Schema::copy(Access::schema(*this)).release();
      node_ = nullptr;
    }
  }
  if (own_) own_->append(step);
  if (step.is_child()) return;
  RegisterAttribute(step, (own_ ? own_->attributes.size() : node_->attribute_count) - 1);
}

void XMLObject::RegisterAttribute(const Step& step, size_t index) {
  if (index >= 64 && index % 64 == 0) {
    const size_t words = index / 64;
    auto grown = std::make_unique<uint64_t[]>(words);
    if (words > 1) std::copy_n(more_null_bits_.get(), words - 1, grown.get());
    more_null_bits_ = std::move(grown);
  }
  Access::set_null(*this, index, step.kind == Kind::FlagNoDefault || !defaults_set_);
}

void XMLObject::AddAttribute(const wchar_t* name, bool* member, bool defaultValue) {
  Register(Step{name, reinterpret_cast<char*>(member) - reinterpret_cast<char*>(this),
                defaultValue ? 1 : 0, Kind::Flag, false});
}

void XMLObject::AddAttribute(const wchar_t* name, bool* member) {
  *member = false;
  Register(Step{name, reinterpret_cast<char*>(member) - reinterpret_cast<char*>(this), 0,
                Kind::FlagNoDefault, false});
}

void XMLObject::AddAttribute(const wchar_t* name, int* member, int defaultValue, bool omitDefault) {
  Register(Step{name, reinterpret_cast<char*>(member) - reinterpret_cast<char*>(this), defaultValue,
                Kind::Integer, omitDefault});
}

void XMLObject::AddAttribute(const wchar_t* name, long long* member, long long defaultValue,
                             bool omitDefault) {
  Register(Step{name, reinterpret_cast<char*>(member) - reinterpret_cast<char*>(this), defaultValue,
                Kind::LongInteger, omitDefault});
}

void XMLObject::AddAttribute(const wchar_t* name, wxString* member, bool omitDefault) {
  Register(Step{name, reinterpret_cast<char*>(member) - reinterpret_cast<char*>(this), 0,
                Kind::Text, omitDefault});
}

void XMLObject::AddChild(XMLObject* child) {
  if (!child) return;
  Register(Step{nullptr, reinterpret_cast<char*>(child) - reinterpret_cast<char*>(this), 0,
                Kind::Flag, false});
}

bool XMLObject::EnumAttributes(AttributeCallback callback, void* user) {
  const Schema& schema = Access::schema(*this);
  for (const auto& slot : schema.attributes) {
    if (!callback(this, slot.name, slot.type(), Access::member<void>(*this, slot.offset), user))
      return false;
  }
  return true;
}

bool XMLObject::EnumChildObjects(ChildCallback callback, void* user) {
  for (ptrdiff_t offset : Access::schema(*this).children)
    if (!callback(this, Access::child(*this, offset), user)) return false;
  return true;
}

bool XMLObject::HasChildElements() const { return !Access::schema(*this).children.empty(); }

bool XMLObject::IsCollection() const { return false; }

void XMLObject::SetToDefaults() {
  const Schema& schema = Access::schema(*this);
  for (size_t i = 0; i < schema.attributes.size(); ++i) {
    const auto& slot = schema.attributes[i];
    switch (slot.kind) {
      case Kind::Flag:
      case Kind::FlagNoDefault:
        *Access::member<bool>(*this, slot.offset) = slot.default_value != 0;
        break;
      case Kind::Integer:
        *Access::member<int>(*this, slot.offset) = static_cast<int>(slot.default_value);
        break;
      case Kind::LongInteger:
        *Access::member<long long>(*this, slot.offset) = slot.default_value;
        break;
      case Kind::Text:
        Access::member<wxString>(*this, slot.offset)->clear();
        break;
    }
    Access::set_null(*this, i, slot.kind == Kind::FlagNoDefault || !defaults_set_);
  }
  // Member children nest only as deep as classes contain each other; lists below them delete
  // their elements without recursing.
  for (ptrdiff_t offset : schema.children) Access::child(*this, offset)->SetToDefaults();
}

void XMLObject::BeforePrint() {}

void XMLObject::DeleteChildren() {}

bool XMLObject::ElementNameMatches(const wxString& name) { return name == GetElementName(); }

void XMLObject::EndAttributes() {}

void XMLObject::EndElement() {}

XMLObject* XMLObject::FindChildElement(const wxString& name) {
  for (ptrdiff_t offset : Access::schema(*this).children) {
    XMLObject* child = Access::child(*this, offset);
    if (name == child->GetElementName()) return child;
  }
  return nullptr;
}

void XMLObject::OnUnhandledAttribute(const wxString&, const wxString&) {}

void XMLObject::OnUnhandledChildElement(const wxString&) {}

bool XMLObject::SetAttribute(const wxString& name, const wxString& value) {
  const Schema& schema = Access::schema(*this);
  const wxScopedCharBuffer name_utf8 = name.utf8_str();
  const int index = name.empty() ? -1 : schema.find(name_utf8.data(), 0);
  if (index < 0) {
    OnUnhandledAttribute(name, value);
    return false;
  }
  std::string value_utf8;
  if (!xml_detail::utf8_of(value, value_utf8)) return false;
  return Access::set_from_text(*this, schema, index, value_utf8.c_str());
}

bool XMLObject::SetAttributeNull(const void* member, bool isNull) {
  const Schema& schema = Access::schema(*this);
  const int index = schema.find_offset(reinterpret_cast<const char*>(member) -
                                       reinterpret_cast<const char*>(this));
  if (index < 0) return false;
  Access::set_null(*this, index, isNull);
  return true;
}

bool XMLObject::IsAttributeNull(const void* member) const {
  const Schema& schema = Access::schema(*this);
  const int index = schema.find_offset(reinterpret_cast<const char*>(member) -
                                       reinterpret_cast<const char*>(this));
  return index < 0 || Access::is_null(*this, index);
}

// ---- XMLObjectList ----

XMLObjectList::XMLObjectList(bool alwaysPrint, bool defaultsSet)
    : XMLObject(alwaysPrint, defaultsSet) {}

XMLObjectList::~XMLObjectList() { XMLObjectList::DeleteChildren(); }

namespace {

constexpr size_t kAlign = alignof(std::max_align_t);
constexpr size_t aligned(size_t size) { return (size + kAlign - 1) / kAlign * kAlign; }
constexpr size_t kNodeSize = aligned(sizeof(XMLObjectList::Node));
// Blocks double in size up to this; the first holds exactly one element, as most lists of a
// document hold few, and lists of lists nest deeply.
constexpr size_t kMaxBlockSize = 64 * 1024;

}  // namespace

size_t XMLObjectList::ListElementSize() const { return 0; }

XMLObject* XMLObjectList::ConstructListElement(void*) const { return nullptr; }

bool XMLObjectList::ElementsArePlain() const { return false; }

void* XMLObjectList::Allocate(size_t size) {
  if (blocks_.empty() || block_size_ - block_used_ < size) {
    const size_t grown = std::min(kMaxBlockSize, 2 * block_size_);
    const size_t block_size = std::max(size, grown);
    std::unique_ptr<char[]> block(new char[block_size]);
    blocks_.push_back(std::move(block));
    block_size_ = block_size;
    block_used_ = 0;
  }
  void* at = blocks_.back().get() + block_used_;
  block_used_ += size;
  return at;
}

XMLObjectList::Node* XMLObjectList::Link(XMLObject* element, void* node_storage, bool in_place) {
  Node* node = static_cast<Node*>(node_storage);
  node->data_ = element;
  node->next_ = nullptr;
  node->in_place_ = in_place;
  if (children_.last_)
    children_.last_->next_ = node;
  else
    children_.first_ = node;
  children_.last_ = node;
  ++children_.count_;
  return node;
}

void XMLObjectList::AddChild(XMLObject* child) {
  if (!child) return;
  Children();  // the document's elements come first
  Link(child, Allocate(kNodeSize), false);
}

XMLObject* XMLObjectList::AppendNewElement() {
  Children();  // the document's elements come first
  const size_t size = ListElementSize();
  if (size == 0) {
    std::unique_ptr<XMLObject> element(CreateListElement());
    if (!element) return nullptr;
    AddChild(element.get());  // the list owns it from here
    return element.release();
  }
  // The node and the element in one piece of the list's storage. Should the constructor throw,
  // the piece stays unused until the list lets its blocks go.
  char* storage = static_cast<char*>(Allocate(kNodeSize + aligned(size)));
  XMLObject* element = ConstructListElement(storage + kNodeSize);
  if (!element) return nullptr;
  Link(element, storage, true);
  return element;
}

bool XMLObjectList::EnumChildObjects(ChildCallback callback, void* user) {
  for (XMLObject* element : Children())
    if (!callback(this, element, user)) return false;
  return true;
}

bool XMLObjectList::HasChildElements() const { return Children().count_ != 0; }

bool XMLObjectList::IsCollection() const { return true; }

void XMLObjectList::SetToDefaults() {
  DeleteChildren();
  XMLObject::SetToDefaults();
}

namespace {

// An element to destroy, and whether it lives in a list's storage (destroyed in place) or on its
// own (deleted).
struct Doomed {
  XMLObject* element;
  bool in_place;
};

void destroy(const Doomed& doomed) {
  if (doomed.in_place)
    doomed.element->~XMLObject();
  else
    delete doomed.element;
}

// What the outermost DeleteChildren of this thread has still to do: elements to destroy, and the
// storage blocks to free once they are all gone.
struct PendingDeletes {
  std::vector<Doomed> elements;
  std::vector<std::unique_ptr<char[]>> blocks;
};
thread_local PendingDeletes* pending_deletes = nullptr;

// Room for `more` further entries, growing geometrically as push_back would.
template <typename T>
void make_room(std::vector<T>& vector, size_t more) {
  if (vector.capacity() - vector.size() < more)
    vector.reserve(std::max(vector.size() + more, 2 * vector.capacity()));
}

}  // namespace

void XMLObjectList::DeleteChildren() {
  // Elements not built yet are not built to be destroyed.
  if (deferred_) {
    xml_detail::discard(deferred_);
    deferred_ = nullptr;
  }
  if (children_.IsEmpty() && blocks_.empty()) return;
  const Node* first = children_.first_;
  const size_t count = children_.count_;
  std::vector<std::unique_ptr<char[]>> blocks = std::move(blocks_);
  blocks_.clear();
  children_ = NodeList();
  block_used_ = block_size_ = 0;

  if (PendingDeletes* outer = pending_deletes) {
    // An outer DeleteChildren is running on this thread: hand the elements and their storage to
    // it rather than deleting them here, one stack level deeper for every level of nesting.
    bool handed = false;
    try {
      make_room(outer->elements, count);
      make_room(outer->blocks, blocks.size());
      handed = true;
    } catch (...) {
    }
    if (handed) {
      for (const Node* node = first; node; node = node->next_)
        outer->elements.push_back(Doomed{node->data_, node->in_place_});
      for (auto& block : blocks) outer->blocks.push_back(std::move(block));
      return;
    }
    // Out of memory: destroy them here, however deep.
    for (const Node* node = first; node;) {
      const Node* next = node->next_;
      destroy(Doomed{node->data_, node->in_place_});
      node = next;
    }
    return;
  }

  PendingDeletes pending;
  try {
    pending.elements.reserve(count);
  } catch (...) {
  }
  for (const Node* node = first; node; node = node->next_) {
    try {
      pending.elements.push_back(Doomed{node->data_, node->in_place_});
    } catch (...) {
      destroy(Doomed{node->data_, node->in_place_});  // out of memory: this one at once
    }
  }
  pending.blocks = std::move(blocks);
  // Taken from the back: the last element first, so that memory goes back to the allocator in
  // the reverse order of its allocation, which lets it merge the pieces cheaply and hand them
  // out again in order. Elements that nested lists hand over are taken next, which keeps the
  // vector short however deep the nesting.
  pending_deletes = &pending;
  while (!pending.elements.empty()) {
    const Doomed doomed = pending.elements.back();
    pending.elements.pop_back();
    destroy(doomed);
  }
  pending_deletes = nullptr;
}

XMLObject* XMLObjectList::FindChildElement(const wxString& name) {
  if (name != ChildElementName()) return nullptr;
  return AppendNewElement();
}

// ---- Identifier, name and items ----

CIdObject::CIdObject(bool defaultsSet) : XMLObject(false, defaultsSet) { Bind(L"id", &m_id, 0); }
CIdObject::~CIdObject() = default;

CIdNameObject::CIdNameObject(bool defaultsSet) : CIdObject(defaultsSet) { Bind(L"name", &m_name); }
CIdNameObject::~CIdNameObject() = default;

CIdNameItemsObject::CIdNameItemsObject() : CIdNameObject(true) { Bind(L"items", &m_items); }
CIdNameItemsObject::~CIdNameItemsObject() = default;

}  // namespace QvaCore
