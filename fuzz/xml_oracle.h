#pragma once

// Oracles of the fuzz targets for XML text and trees, written from the rules of UTF-8 and XML 1.0
// rather than from the code under test: strict UTF-8, the well-formedness of a printed document,
// and the equality of two trees walked through their attribute and child enumerations.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qvacore/xmlobject.h"

namespace fuzz_oracle {

// Decodes the strict UTF-8 sequence at text[*i]: no overlong form, no surrogate, nothing above
// U+10FFFF, nothing cut short. Moves *i past it; false when the bytes there are not one.
inline bool next_code_point(std::string_view text, size_t* i, uint32_t* cp) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  const unsigned c = p[*i];
  size_t extra;
  unsigned low = 0x80, high = 0xbf;
  if (c < 0x80) {
    *cp = c;
    ++*i;
    return true;
  } else if (c >= 0xc2 && c <= 0xdf) {
    extra = 1;
    *cp = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    extra = 2;
    *cp = c & 0x0f;
    if (c == 0xe0) low = 0xa0;
    if (c == 0xed) high = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    extra = 3;
    *cp = c & 0x07;
    if (c == 0xf0) low = 0x90;
    if (c == 0xf4) high = 0x8f;
  } else {
    return false;
  }
  if (n - *i <= extra) return false;
  if (p[*i + 1] < low || p[*i + 1] > high) return false;
  for (size_t k = 1; k <= extra; ++k) {
    if (p[*i + k] < 0x80 || p[*i + k] > 0xbf) return false;
    *cp = (*cp << 6) | (p[*i + k] & 0x3f);
  }
  *i += extra + 1;
  return true;
}

inline bool strict_utf8(std::string_view text) {
  uint32_t cp;
  for (size_t i = 0; i < text.size();)
    if (!next_code_point(text, &i, &cp)) return false;
  return true;
}

// A character that an XML 1.0 document may hold.
inline bool xml_char(uint32_t cp) {
  return cp == 0x9 || cp == 0xa || cp == 0xd || (cp >= 0x20 && cp <= 0xd7ff) ||
         (cp >= 0xe000 && cp <= 0xfffd) || (cp >= 0x10000 && cp <= 0x10ffff);
}

// Whether `text` is a well-formed XML 1.0 document as the printer writes one: the declaration
// `<?xml version="1.0" encoding="UTF-8"?>`, white space, one element with ASCII names, white
// space. Inside elements: attributes with unique names and values of characters and references,
// character data, references and child elements; matching end tags. Comments, processing
// instructions, CDATA sections and a DTD (which the printer never writes) count as faults. On a
// fault, `*why` says what and where.
inline bool well_formed(std::string_view text, std::string* why) {
  size_t i = 0;
  auto fault = [&](const std::string& what) {
    *why = what + " at byte " + std::to_string(i);
    return false;
  };
  // Every character first: strict UTF-8 of XML characters only.
  for (size_t k = 0; k < text.size();) {
    uint32_t cp;
    const size_t at = k;
    if (!next_code_point(text, &k, &cp)) {
      i = at;
      return fault("not strict UTF-8");
    }
    if (!xml_char(cp)) {
      i = at;
      char hex[16];
      std::snprintf(hex, sizeof hex, "U+%04X", static_cast<unsigned>(cp));
      return fault(std::string("character ") + hex + " not allowed in XML");
    }
  }
  const size_t n = text.size();
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  auto name_start = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':';
  };
  auto name_char = [&](char c) {
    return name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
  };
  auto skip_space = [&] {
    const size_t from = i;
    while (i < n && space(text[i])) ++i;
    return i > from;
  };
  auto name = [&](std::string* out) {
    if (i >= n || !name_start(text[i])) return false;
    const size_t from = i;
    while (i < n && name_char(text[i])) ++i;
    *out = std::string(text.substr(from, i - from));
    return true;
  };
  // A reference at text[i] == '&': one of the five entities or a character reference to an XML
  // character.
  auto reference = [&] {
    const size_t end = text.find(';', i);
    if (end == std::string_view::npos) return fault("'&' without ';'");
    const std::string_view body = text.substr(i + 1, end - i - 1);
    if (body == "amp" || body == "lt" || body == "gt" || body == "quot" || body == "apos") {
      i = end + 1;
      return true;
    }
    if (body.size() < 2 || body[0] != '#') return fault("unknown entity reference");
    const bool hex = body[1] == 'x';
    const std::string_view digits = body.substr(hex ? 2 : 1);
    if (digits.empty() || digits.size() > 8) return fault("bad character reference");
    uint32_t cp = 0;
    for (char c : digits) {
      int d;
      if (c >= '0' && c <= '9')
        d = c - '0';
      else if (hex && c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
      else if (hex && c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
      else
        return fault("bad digit in a character reference");
      cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(d);
    }
    if (!xml_char(cp)) return fault("character reference to a character XML does not allow");
    i = end + 1;
    return true;
  };

  static constexpr std::string_view kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
  if (text.substr(0, kDeclaration.size()) != kDeclaration) return fault("no XML declaration");
  i = kDeclaration.size();
  skip_space();

  std::vector<std::string> open;  // names of the open elements, innermost last
  bool root_seen = false;
  while (true) {
    if (open.empty() && root_seen) {
      skip_space();
      if (i != n) return fault("something after the root element");
      return true;
    }
    if (i >= n) return fault(open.empty() ? "no root element" : "unclosed element " + open.back());
    if (text[i] == '<' && i + 1 < n && text[i + 1] == '/') {  // end tag
      i += 2;
      std::string tag;
      if (!name(&tag)) return fault("end tag without a name");
      skip_space();
      if (i >= n || text[i] != '>') return fault("end tag not closed");
      ++i;
      if (open.empty() || open.back() != tag) return fault("end tag </" + tag + "> does not match");
      open.pop_back();
      continue;
    }
    if (text[i] == '<') {  // start tag or empty-element tag
      if (open.empty() && root_seen) return fault("a second root element");
      ++i;
      std::string tag;
      if (!name(&tag)) return fault("markup other than an element");
      std::set<std::string> attributes;
      bool empty = false;
      while (true) {
        const bool spaced = skip_space();
        if (i >= n) return fault("start tag not closed");
        if (text[i] == '>') {
          ++i;
          break;
        }
        if (text[i] == '/') {
          if (i + 1 >= n || text[i + 1] != '>') return fault("'/' without '>'");
          i += 2;
          empty = true;
          break;
        }
        if (!spaced) return fault("attribute without white space before it");
        std::string attribute;
        if (!name(&attribute)) return fault("bad attribute name");
        if (!attributes.insert(attribute).second) return fault("repeated attribute " + attribute);
        skip_space();
        if (i >= n || text[i] != '=') return fault("attribute without '='");
        ++i;
        skip_space();
        if (i >= n || (text[i] != '"' && text[i] != '\'')) return fault("unquoted value");
        const char quote = text[i++];
        while (i < n && text[i] != quote) {
          if (text[i] == '<') return fault("'<' in an attribute value");
          if (text[i] == '&') {
            if (!reference()) return false;
          } else {
            ++i;
          }
        }
        if (i >= n) return fault("attribute value not closed");
        ++i;
      }
      root_seen = true;
      if (!empty) open.push_back(tag);
      continue;
    }
    if (open.empty()) return fault("character data outside the root element");
    // Character data up to the next markup.
    while (i < n && text[i] != '<') {
      if (text[i] == '&') {
        if (!reference()) return false;
      } else if (text.substr(i, 3) == "]]>") {
        return fault("']]>' in character data");
      } else {
        ++i;
      }
    }
  }
}

// One attribute as the enumeration reports it, with its null state.
struct Attribute {
  std::wstring name;
  QvaCore::XMLObject::AttributeType type;
  long long number;  // flag (0 or 1), integer or long integer
  wxString text;
  bool null;
  bool operator==(const Attribute& o) const {
    return name == o.name && type == o.type && number == o.number && text == o.text &&
           null == o.null;
  }
};

inline std::vector<Attribute> attributes_of(QvaCore::XMLObject* object) {
  std::vector<Attribute> out;
  struct Context {
    QvaCore::XMLObject* object;
    std::vector<Attribute>* out;
  } context{object, &out};
  object->EnumAttributes(
      [](QvaCore::XMLObject*, const wchar_t* name, QvaCore::XMLObject::AttributeType type,
         void* value, void* user) {
        auto* c = static_cast<Context*>(user);
        Attribute a{name, type, 0, wxString(), c->object->IsAttributeNull(value)};
        switch (type) {
          case QvaCore::XMLObject::AttributeType::Flag:
            a.number = *static_cast<bool*>(value) ? 1 : 0;
            break;
          case QvaCore::XMLObject::AttributeType::Integer:
            a.number = *static_cast<int*>(value);
            break;
          case QvaCore::XMLObject::AttributeType::LongInteger:
            a.number = *static_cast<long long*>(value);
            break;
          case QvaCore::XMLObject::AttributeType::Text:
            a.text = *static_cast<wxString*>(value);
            break;
        }
        c->out->push_back(a);
        return true;
      },
      &context);
  return out;
}

inline std::vector<QvaCore::XMLObject*> children_of(QvaCore::XMLObject* object) {
  std::vector<QvaCore::XMLObject*> out;
  object->EnumChildObjects(
      [](QvaCore::XMLObject*, QvaCore::XMLObject* child, void* user) {
        static_cast<std::vector<QvaCore::XMLObject*>*>(user)->push_back(child);
        return true;
      },
      &out);
  return out;
}

// Whether two trees hold the same elements (by name, in order) with the same attributes (name,
// kind, value and null state). Walked with a stack of its own, not along the depth. On a
// difference, `*why` names the path to it.
inline bool equal_trees(QvaCore::XMLObject* a, QvaCore::XMLObject* b, std::string* why) {
  std::vector<std::pair<QvaCore::XMLObject*, QvaCore::XMLObject*>> todo{{a, b}};
  while (!todo.empty()) {
    auto [x, y] = todo.back();
    todo.pop_back();
    const wxString where(x->GetElementName());
    if (where != y->GetElementName()) {
      *why = "element " + std::string(where.utf8_str()) + " against " +
             std::string(wxString(y->GetElementName()).utf8_str());
      return false;
    }
    const std::vector<Attribute> ax = attributes_of(x), ay = attributes_of(y);
    if (ax.size() != ay.size()) {
      *why = "attribute count of " + std::string(where.utf8_str());
      return false;
    }
    for (size_t k = 0; k < ax.size(); ++k) {
      if (!(ax[k] == ay[k])) {
        *why = "attribute " + std::string(wxString(ax[k].name).utf8_str()) + " of " +
               std::string(where.utf8_str()) + ": [" + std::string(ax[k].text.utf8_str()) + "|" +
               std::to_string(ax[k].number) + (ax[k].null ? "|null" : "") + "] against [" +
               std::string(ay[k].text.utf8_str()) + "|" + std::to_string(ay[k].number) +
               (ay[k].null ? "|null" : "") + "]";
        return false;
      }
    }
    const std::vector<QvaCore::XMLObject*> cx = children_of(x), cy = children_of(y);
    if (cx.size() != cy.size()) {
      *why = "child count of " + std::string(where.utf8_str()) + ": " + std::to_string(cx.size()) +
             " against " + std::to_string(cy.size());
      return false;
    }
    for (size_t k = cx.size(); k-- > 0;) todo.emplace_back(cx[k], cy[k]);
  }
  return true;
}

}  // namespace fuzz_oracle
