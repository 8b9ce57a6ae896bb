// The XML object classes: registration, defaults and null states, the text forms, printing,
// binding by name, lists, failures, streams, and the shared registration tables.

#include <gtest/gtest.h>
#include <wx/log.h>
#include <wx/mstream.h>
#include <wx/sstream.h>
#include <wx/txtstrm.h>
#include <wx/wfstream.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qvacore/xmlobject.h"

using QvaCore::XMLObject;
using QvaCore::XMLObjectList;

namespace {

std::string utf8(const wxString& text) { return std::string(text.utf8_str()); }
// Passes the length, so the text is not cut at a null byte. FromUTF8 gives an empty string for
// invalid UTF-8, which is why tests with bad bytes use a stream instead.
wxString wx(const std::string& text) { return wxString::FromUTF8(text.data(), text.size()); }

// One attribute of each kind.
class CPort : public XMLObject {
  QVA_XML_ELEMENT(L"Port")
  explicit CPort(bool defaultsSet = true) : XMLObject(false, defaultsSet) {
    // The order of these calls is the order in which the attributes are printed and enumerated.
    Bind(L"enabled", &enabled, true);
    // Registered without a default, so shell starts out null and is not printed until a value is
    // parsed or its null state is cleared.
    AddAttribute(L"shell", &shell);
    Bind(L"number", &number, 8080);
    Bind(L"size", &size, -5);
    // Text bound without a default starts as an empty value and not as null, so it prints as
    // host="" unless defaultsSet is false.
    Bind(L"host", &host);
  }
  // The members have no initialisers; the registrations above give them their first values. With
  // defaultsSet false the values are still stored but are marked null.
  bool enabled;
  bool shell;
  int number;
  long long size;
  wxString host;
};

// Counts its living objects, so a test can tell when a list creates and deletes its elements.
class CItem : public QvaCore::CIdNameObject {
  QVA_XML_ELEMENT(L"Item")
  CItem() : CIdNameObject(true) {
    Bind(L"weight", &weight, 1);
    ++live;
  }
  ~CItem() override { --live; }
  int weight;
  // Atomic because the thread test creates and destroys items on several threads at once.
  static std::atomic<int> live;
};
std::atomic<int> CItem::live{0};

// Makes a CItem for each Item element it meets. Without elements it still prints, as an empty
// Items tag.
class CItems : public XMLObjectList {
  QVA_XML_LIST(L"Items", CItem)
  CItems() : XMLObjectList(true, false) {}
};

// Left out of the text when it has nothing to print.
class CNote : public XMLObject {
  QVA_XML_ELEMENT(L"Note")
  CNote() : XMLObject(false, false) { Bind(L"text", &text); }
  // Starts null, because the constructor passes false for defaultsSet; a fresh note therefore has
  // nothing to print.
  wxString text;
};

// The element most tests use, with two attributes and three children: a plain element, a list and
// an optional note. The children are members registered by address, so they live exactly as long
// as the host.
class CHost : public XMLObject {
  QVA_XML_ELEMENT(L"Host")
  CHost() : XMLObject(false, true) {
    Bind(L"name", &name);
    Bind(L"limit", &limit, 0);
    // Children print and enumerate in this order, but parsing accepts them in any order.
    AddChild(&port);
    AddChild(&items);
    AddChild(&note);
  }
  CPort port;
  CItems items;
  CNote note;
  wxString name;
  int limit;
};

// A derived element: its own name, its attributes and children after the base's.
class CSpecialHost : public CHost {
  QVA_XML_ELEMENT(L"SpecialHost")
  CSpecialHost() {
    // The CHost constructor has already run, which puts level behind name and limit.
    Bind(L"level", &level, 3);
    // A second child with the element name Items. The first Items element of a document fills the
    // inherited list, the next one this list.
    AddChild(&backup);
  }
  CItems backup;
  int level;
};

// Two attributes under one name, as a class may inherit one and declare it again.
class CListEntry : public QvaCore::CIdNameItemsObject {
  QVA_XML_ELEMENT(L"Entry")
  CListEntry() { Bind(L"items", &own_items); }
  // Shares the name items with the inherited m_items: a parsed value is stored in both members.
  wxString own_items;
};

// An attribute bound to memory outside the object, so that every object has its own table.
class CExternal : public XMLObject {
  QVA_XML_ELEMENT(L"External")
  explicit CExternal(int* counter) { AddAttribute(L"count", counter, 0, false); }
};

// More attributes than fit the first word of null states.
const wchar_t* const kManyNames[] = {
    L"a00", L"a01", L"a02", L"a03", L"a04", L"a05", L"a06", L"a07", L"a08", L"a09", L"a10", L"a11",
    L"a12", L"a13", L"a14", L"a15", L"a16", L"a17", L"a18", L"a19", L"a20", L"a21", L"a22", L"a23",
    L"a24", L"a25", L"a26", L"a27", L"a28", L"a29", L"a30", L"a31", L"a32", L"a33", L"a34", L"a35",
    L"a36", L"a37", L"a38", L"a39", L"a40", L"a41", L"a42", L"a43", L"a44", L"a45", L"a46", L"a47",
    L"a48", L"a49", L"a50", L"a51", L"a52", L"a53", L"a54", L"a55", L"a56", L"a57", L"a58", L"a59",
    L"a60", L"a61", L"a62", L"a63", L"a64", L"a65", L"a66", L"a67", L"a68", L"a69", L"a70", L"a71",
    L"a72", L"a73", L"a74", L"a75", L"a76", L"a77", L"a78", L"a79", L"a80", L"a81", L"a82", L"a83",
    L"a84", L"a85", L"a86", L"a87", L"a88", L"a89", L"a90", L"a91", L"a92", L"a93", L"a94", L"a95",
    L"a96", L"a97", L"a98", L"a99", L"b00", L"b01", L"b02", L"b03", L"b04", L"b05", L"b06", L"b07",
    L"b08", L"b09", L"b10", L"b11", L"b12", L"b13", L"b14", L"b15", L"b16", L"b17", L"b18", L"b19"};
// 100 names from a00 to a99 and 20 from b00 to b19 make 120, so b00 has index 100 and b19 index
// 119.
constexpr int kMany = sizeof kManyNames / sizeof kManyNames[0];

class CMany : public XMLObject {
  QVA_XML_ELEMENT(L"Many")
  CMany() {
    // Each default equals its index, so a value that lands in the wrong slot is noticed.
    for (int i = 0; i < kMany; ++i) Bind(kManyNames[i], &values[i], i);
  }
  int values[kMany];
};

// Records the parsing hooks.
class CRecorder : public XMLObject {
  QVA_XML_ELEMENT(L"Recorder")
  CRecorder() {
    Bind(L"known", &known, 0);
    AddChild(&port);
  }
  // Receives the decoded value: x&amp;y in the document arrives as x&y.
  void OnUnhandledAttribute(const wxString& name, const wxString& value) override {
    events.push_back("attribute " + utf8(name) + "=" + utf8(value));
  }
  void OnUnhandledChildElement(const wxString& name) override {
    events.push_back("child " + utf8(name));
  }
  // Runs when the start tag's attributes are done and before the child elements are handled; the
  // events vector keeps that order.
  void EndAttributes() override { events.push_back("end attributes"); }
  void EndElement() override { events.push_back("end element"); }
  int known;
  // A registered child, so a Port element directly below the root is filled in and records no
  // event.
  CPort port;
  std::vector<std::string> events;
};

constexpr char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

TEST(XmlObject, FreshObjectHoldsItsDefaultsAndNullStates) {
  CPort port;
  EXPECT_TRUE(port.enabled);
  EXPECT_FALSE(port.shell);
  EXPECT_EQ(port.number, 8080);
  EXPECT_EQ(port.size, -5);
  EXPECT_TRUE(port.host.empty());
  // Null states are looked up by the member's address, not by the attribute's name.
  EXPECT_FALSE(port.IsAttributeNull(&port.enabled));
  EXPECT_TRUE(port.IsAttributeNull(&port.shell));  // registered without a default
  EXPECT_FALSE(port.IsAttributeNull(&port.host));

  // The same registrations, but now the members bound with a default, and host, begin as null.
  CPort unset(false);
  // The casts give the pointers one common type, which the braced list needs for its type to be
  // deduced.
  for (const void* member :
       {static_cast<const void*>(&unset.enabled), static_cast<const void*>(&unset.number),
        static_cast<const void*>(&unset.size), static_cast<const void*>(&unset.host)})
    EXPECT_TRUE(unset.IsAttributeNull(member));
}

TEST(XmlObject, SetToDefaultsRestoresValuesNullStatesAndEmptiesLists) {
  CHost host;
  // Moves each attribute away from its default and adds one item, so the reset has something to
  // undo everywhere.
  ASSERT_TRUE(host.FromXML(wx("<Host name='h' limit='4'><Port enabled='false' shell='true' "
                              "number='1' size='2' host='x'/><Items><Item/></Items></Host>"),
                           nullptr));
  host.SetToDefaults();
  CHost fresh;
  // Printing with true includes null attributes and so compares all the values, but it hides which
  // are null; shell is checked separately below.
  EXPECT_EQ(utf8(host.toString(true)), utf8(fresh.toString(true)));
  EXPECT_TRUE(host.port.IsAttributeNull(&host.port.shell));
  EXPECT_EQ(host.items.Children().GetCount(), 0u);
}

TEST(XmlObject, NullAttributesArePrintedOnlyWhenAsked) {
  CPort port(false);
  // Writing to the member does not clear its null state: 7 is stored, yet the next print leaves it
  // out until SetAttributeNull is called with false.
  port.number = 7;
  EXPECT_EQ(utf8(port.toString(false)), std::string(kDeclaration) + "<Port/>\n");
  EXPECT_EQ(utf8(port.toString(true)),
            std::string(kDeclaration) +
                "<Port enabled=\"true\" shell=\"false\" number=\"7\" size=\"-5\" host=\"\"/>\n");
  EXPECT_TRUE(port.SetAttributeNull(&port.number, false));
  EXPECT_EQ(utf8(port.toString(false)), std::string(kDeclaration) + "<Port number=\"7\"/>\n");
  EXPECT_TRUE(port.SetAttributeNull(&port.number, true));
  EXPECT_TRUE(port.IsAttributeNull(&port.number));
  // This address belongs to no registered attribute, so the call changes nothing and returns
  // false.
  int elsewhere = 0;
  EXPECT_FALSE(port.SetAttributeNull(&elsewhere, false));
}

struct TextFormCase {
  const char* attribute;
  const char* text;     // as written in the document (UTF-8, entities allowed)
  const char* printed;  // the value printed afterwards; null: it does not convert
};

// A value that does not convert leaves the member and its null state as they were.
TEST(XmlObject, TextFormsOfEachKind) {
  // The limits of each integer type stand beside the first value past them: 2147483647 converts
  // for number and 2147483648 does not. Integers are decimal, may have a sign and blanks around
  // them, and print in their plain form, so 007 becomes 7. In text, line feeds and tabs survive as
  // character references, while raw ones become blanks. An apostrophe prints unescaped because
  // values stand in double quotes.
  const TextFormCase cases[] = {
      {"shell", "true", "true"},
      {"shell", "false", "false"},
      {"shell", "1", "true"},
      {"shell", "0", "false"},
      {"shell", "TRUE", "true"},
      {"shell", " False ", "false"},
      {"shell", "yes", nullptr},
      {"shell", "2", nullptr},
      {"shell", "", nullptr},
      {"number", "42", "42"},
      {"number", "-7", "-7"},
      {"number", "+3", "3"},
      {"number", " 12\t", "12"},
      {"number", "007", "7"},
      {"number", "2147483647", "2147483647"},
      {"number", "-2147483648", "-2147483648"},
      {"number", "2147483648", nullptr},
      {"number", "-2147483649", nullptr},
      {"number", "0x10", nullptr},
      {"number", "1e3", nullptr},
      {"number", "12abc", nullptr},
      {"number", "", nullptr},
      {"number", "-", nullptr},
      {"size", "9223372036854775807", "9223372036854775807"},
      {"size", "-9223372036854775808", "-9223372036854775808"},
      {"size", "9223372036854775808", nullptr},
      {"size", "99999999999999999999", nullptr},
      {"host", "plain", "plain"},
      {"host", "", ""},
      {"host", "a&amp;b&lt;c&gt;d&quot;e&apos;f", "a&amp;b&lt;c&gt;d&quot;e'f"},
      {"host", "line&#10;feed&#9;tab&#13;", "line&#10;feed&#9;tab&#13;"},
      {"host", "raw\nnew\tline", "raw new line"},  // attribute-value normalisation
      {"host", "\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80", "\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80"},
      {"host", "&#x1F600;", "\xF0\x9F\x98\x80"},
      {"host", "&undefined;", "&amp;undefined;"},  // no entity is expanded
      {"host", "bad\xFFutf8", nullptr},
      {"host", "\xC0\xAF", nullptr},          // overlong
      {"host", "\xED\xA0\x80", nullptr},      // surrogate
      {"host", "\xF4\x90\x80\x80", nullptr},  // above U+10FFFF
      {"host", "\xE2\x82", nullptr},          // cut short
      {"host", "&#1;", nullptr},              // not a character of XML
      {"host", "&#xFFFE;", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.attribute) + "=\"" + c.text + "\"");
    CPort port;
    // The value is set between double quotes, so a row has to write a quote inside it as &quot;.
    const std::string doc = std::string("<Port ") + c.attribute + "=\"" + c.text + "\"/>";
    wxMemoryInputStream in(doc.data(), doc.size());  // the bytes as they stand
    // The parse succeeds even for values that do not convert: such a value costs its own attribute
    // and not the document.
    ASSERT_TRUE(port.FromXML(in, nullptr));
    const std::string printed = utf8(port.toString(true));
    if (c.printed) {
      EXPECT_NE(printed.find(std::string(c.attribute) + "=\"" + c.printed + "\""),
                std::string::npos)
          << printed;
      // shell is the one attribute of a default CPort that starts null, so only here can a
      // conversion be seen to clear the null state.
      if (std::string(c.attribute) == "shell") {
        EXPECT_FALSE(port.IsAttributeNull(&port.shell));
      }
    } else {
      CPort fresh;
      // Compares the whole print with a fresh object, so a change to any other attribute would be
      // noticed too.
      EXPECT_EQ(printed, utf8(fresh.toString(true)));
      EXPECT_EQ(port.IsAttributeNull(&port.shell), fresh.IsAttributeNull(&fresh.shell));
    }
  }
}

TEST(XmlObject, SetAttributeUsesTheSameForms) {
  CPort port;
  EXPECT_TRUE(port.SetAttribute(wxT("number"), wxT(" -12 ")));
  EXPECT_EQ(port.number, -12);
  // A failed conversion returns false and keeps the -12 from the call before.
  EXPECT_FALSE(port.SetAttribute(wxT("number"), wxT("twelve")));
  EXPECT_EQ(port.number, -12);
  EXPECT_TRUE(port.SetAttribute(wxT("host"), wxString::FromUTF8("h\xC3\xB6st")));
  EXPECT_EQ(port.host, wxString::FromUTF8("h\xC3\xB6st"));
  // U+0001 is not a character of XML 1.0, so the text is refused as a whole and the earlier value
  // stays.
  EXPECT_FALSE(port.SetAttribute(wxT("host"), wxString(L"a\x01")));
  EXPECT_EQ(port.host, wxString::FromUTF8("h\xC3\xB6st"));
  EXPECT_FALSE(port.SetAttribute(wxT("nosuch"), wxT("1")));
}

TEST(XmlObject, PrintsDeclarationLayoutAndEscapes) {
  CHost host;
  // Holds each character that needs an escape, and U+0001, which has no form in XML 1.0.
  // SetAttribute refuses such text, but a direct write does not; the printer then drops the
  // character, and "h\x01i" comes out as "hi".
  host.name = wxString(L"a&b<c>d\"e\tf\ng\rh\x01i\xE9");
  host.limit = -1;
  host.port.shell = true;
  // Needed because writing true to the member leaves it null, and null attributes are not printed
  // here.
  host.port.SetAttributeNull(&host.port.shell, false);
  // The items are created with new and not deleted here, since the list deletes its elements.
  host.items.AddChild(new CItem());
  auto* second = new CItem();
  second->m_id = 2;
  second->m_name = wxT("two");
  host.items.AddChild(second);
  const std::string expected = std::string(kDeclaration) +
                               "<Host name=\"a&amp;b&lt;c&gt;d&quot;e&#9;f&#10;g&#13;hi\xC3\xA9\" "
                               "limit=\"-1\">\n"
                               "  <Port enabled=\"true\" shell=\"true\" number=\"8080\" "
                               "size=\"-5\" host=\"\"/>\n"
                               "  <Items>\n"
                               "    <Item id=\"0\" name=\"\" weight=\"1\"/>\n"
                               "    <Item id=\"2\" name=\"two\" weight=\"1\"/>\n"
                               "  </Items>\n"
                               "</Host>\n";
  EXPECT_EQ(utf8(host.toString(false)), expected);

  // The byte stream and the text stream carry the same text.
  wxMemoryOutputStream bytes;
  ASSERT_TRUE(host.ToXML(bytes, 0, false));
  // CopyTo writes into memory the caller provides, so the string first gets the full length of the
  // stream.
  std::string streamed(static_cast<size_t>(bytes.GetLength()), '\0');
  bytes.CopyTo(streamed.data(), streamed.size());
  EXPECT_EQ(streamed, expected);
  wxStringOutputStream text_out;
  wxTextOutputStream text(text_out);
  ASSERT_TRUE(host.ToXML(text, 0, false));
  EXPECT_EQ(utf8(text_out.GetString()), expected);
}

TEST(XmlObject, PrintsPartsAtTheirLevel) {
  CHost host;
  host.items.AddChild(new CItem());
  wxStringOutputStream out;
  wxTextOutputStream text(out);
  host.PrintAttributes(text, false);
  // Each attribute brings its own leading blank, so the text can follow an element name directly.
  EXPECT_EQ(utf8(out.GetString()), " name=\"\" limit=\"0\"");
  wxStringOutputStream children_out;
  wxTextOutputStream children(children_out);
  // Level 3 indents by six blanks, two a level. Only the elements are printed, without the Items
  // tag around them.
  host.items.PrintChildElements(children, 3, false);
  EXPECT_EQ(utf8(children_out.GetString()), "      <Item id=\"0\" name=\"\" weight=\"1\"/>\n");
  wxMemoryOutputStream nested;
  ASSERT_TRUE(host.port.ToXML(nested, 1, false));  // no declaration below level 0
  // Compares sizes alone: a declaration or a different indent would change the count. shell is
  // absent because it is null.
  EXPECT_EQ(
      static_cast<size_t>(nested.GetLength()),
      std::string("  <Port enabled=\"true\" number=\"8080\" size=\"-5\" host=\"\"/>\n").size());
}

TEST(XmlObject, OmitDefaultPrintsOnlyChangedValues) {
  class COptional : public XMLObject {
    QVA_XML_ELEMENT(L"Optional")
    COptional() {
      // Holds the same 5 that is registered as the default on the next line, so the first print
      // below finds nothing changed.
      number = 5;
      // The last argument asks for the attribute to be left out while its value equals the
      // default.
      AddAttribute(L"number", &number, 5, true);
      // No default is given here, so the value that is left out is the empty string.
      AddAttribute(L"text", &text, true);
    }
    int number;
    wxString text;
  };
  COptional object;
  EXPECT_EQ(utf8(object.toString(false)), std::string(kDeclaration) + "<Optional/>\n");
  object.number = 6;
  object.text = wxT("t");
  EXPECT_EQ(utf8(object.toString(false)),
            std::string(kDeclaration) + "<Optional number=\"6\" text=\"t\"/>\n");
}

TEST(XmlObject, FilledTreeSurvivesPrintAndParse) {
  CSpecialHost host;
  ASSERT_TRUE(host.FromXML(
      wx("<SpecialHost name='n&amp;m' limit='-3' level='9'>"
         "<Port enabled='0' shell='1' number='443' size='-9000000000' host='h&#10;\xE2\x82\xAC'/>"
         "<Items><Item id='1' name='a' weight='5'/><Item id='2' name='b'/></Items>"
         "<Note text='n'/><Items><Item id='3'/></Items></SpecialHost>"),
      nullptr));
  const wxString first = host.toString(false);
  CSpecialHost again;
  ASSERT_TRUE(again.FromXML(first, nullptr));
  // Equal prints alone would not show a value already lost in the first parse, so the checks below
  // look at the members.
  EXPECT_EQ(utf8(again.toString(false)), utf8(first));
  // This number does not fit in 32 bits and would be damaged if it passed through an int.
  EXPECT_EQ(again.port.size, -9000000000LL);
  // The line feed survives because it is printed as &#10;; a raw one would come back as a blank.
  EXPECT_EQ(again.port.host, wxString::FromUTF8("h\n\xE2\x82\xAC"));
  EXPECT_EQ(again.items.Children().GetCount(), 2u);
  EXPECT_EQ(again.backup.Children().GetCount(), 1u);  // the second "Items" element
  EXPECT_EQ(again.level, 9);
}

TEST(XmlObject, DefaultTreeSurvivesPrintAndParse) {
  CSpecialHost host;
  const wxString first = host.toString(false);
  CSpecialHost again;
  ASSERT_TRUE(again.FromXML(first, nullptr));
  EXPECT_EQ(utf8(again.toString(false)), utf8(first));
  // shell is missing because it starts null, and Note because it has nothing to print, while both
  // empty lists still appear.
  EXPECT_EQ(utf8(first), std::string(kDeclaration) +
                             "<SpecialHost name=\"\" limit=\"0\" level=\"3\">\n"
                             "  <Port enabled=\"true\" number=\"8080\" size=\"-5\" host=\"\"/>\n"
                             "  <Items/>\n"
                             "  <Items/>\n"
                             "</SpecialHost>\n");
}

TEST(XmlObject, DerivedClassNamesItsElementAndExtendsTheBase) {
  CSpecialHost host;
  EXPECT_STREQ(host.GetElementName(), L"SpecialHost");
  // The class does not accept the element name of its base, though it inherits the base's
  // attributes and children.
  EXPECT_FALSE(host.FromXML(wx("<Host name='x'/>"), nullptr));
  std::vector<std::wstring> names;
  // The lambda captures nothing, so the vector reaches it through the user pointer.
  host.EnumAttributes(
      [](XMLObject*, const wchar_t* name, XMLObject::AttributeType, void*, void* user) {
        static_cast<std::vector<std::wstring>*>(user)->push_back(name);
        return true;
      },
      &names);
  EXPECT_EQ(names, (std::vector<std::wstring>{L"name", L"limit", L"level"}));
  std::vector<XMLObject*> children;
  host.EnumChildObjects(
      [](XMLObject*, XMLObject* child, void* user) {
        static_cast<std::vector<XMLObject*>*>(user)->push_back(child);
        return true;
      },
      &children);
  // Base children come first, and the pointers are those of the members themselves, not of copies.
  EXPECT_EQ(children, (std::vector<XMLObject*>{&host.port, &host.items, &host.note, &host.backup}));
}

TEST(XmlObject, EnumerationReportsKindsAndMembersAndStops) {
  CPort port;
  struct Seen {
    std::vector<XMLObject::AttributeType> types;
    std::vector<void*> members;
  } seen;
  EXPECT_TRUE(port.EnumAttributes(
      [](XMLObject*, const wchar_t*, XMLObject::AttributeType type, void* value, void* user) {
        static_cast<Seen*>(user)->types.push_back(type);
        static_cast<Seen*>(user)->members.push_back(value);
        return true;
      },
      &seen));
  using T = XMLObject::AttributeType;
  EXPECT_EQ(seen.types, (std::vector<T>{T::Flag, T::Flag, T::Integer, T::LongInteger, T::Text}));
  // These are the addresses that IsAttributeNull and SetAttributeNull expect.
  EXPECT_EQ(seen.members,
            (std::vector<void*>{&port.enabled, &port.shell, &port.number, &port.size, &port.host}));
  int calls = 0;
  // The callback returns true at its first call (1 < 2) and false at its second, so the
  // enumeration stops after two of the five attributes and itself returns false.
  EXPECT_FALSE(port.EnumAttributes([](XMLObject*, const wchar_t*, XMLObject::AttributeType, void*,
                                      void* user) { return ++*static_cast<int*>(user) < 2; },
                                   &calls));
  EXPECT_EQ(calls, 2);
}

TEST(XmlObject, ListElementsAreMadeInDocumentOrderAndOwned) {
  // The count must start at zero, or items left over from elsewhere would spoil the numbers below.
  ASSERT_EQ(CItem::live, 0);
  {
    CHost host;
    // Other is no element of this list, and the Item with id 4 stands outside Items; neither may
    // end up among the list's elements.
    ASSERT_TRUE(host.FromXML(wx("<Host><Items><Item id='1'/><Other id='9'/><Item id='2'/>"
                                "<Item id='3'/></Items><Item id='4'/></Host>"),
                             nullptr));
    std::vector<int> ids;
    for (auto* node = host.items.Children().GetFirst(); node; node = node->GetNext())
      ids.push_back(static_cast<CItem*>(node->GetData())->m_id);
    EXPECT_EQ(ids, (std::vector<int>{1, 2, 3}));
    // The count covers all items anywhere, so the stray elements have left no item behind.
    EXPECT_EQ(CItem::live, 3);
    EXPECT_TRUE(host.items.HasChildElements());
    EXPECT_TRUE(host.items.IsCollection());
    host.items.DeleteChildren();
    EXPECT_EQ(CItem::live, 0);
    EXPECT_FALSE(host.items.HasChildElements());
    // Fills the same host again, to show that an emptied list can be reused.
    ASSERT_TRUE(host.FromXML(wx("<Host><Items><Item/><Item/></Items></Host>"), nullptr));
    EXPECT_EQ(CItem::live, 2);
  }
  // The host went out of scope with two items in its list, and destroying it deleted them.
  EXPECT_EQ(CItem::live, 0);
}

TEST(XmlObject, FindChildElementNamesMembersAndMakesListElements) {
  CHost host;
  EXPECT_EQ(host.FindChildElement(wxT("Port")), &host.port);
  // Looks only at direct children: Item belongs to the list inside the host, not to the host.
  EXPECT_EQ(host.FindChildElement(wxT("Item")), nullptr);
  // On a list this call is not a mere lookup: it creates an element, appends it and returns it, so
  // each successful call makes the list longer.
  XMLObject* made = host.items.FindChildElement(wxT("Item"));
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(host.items.Children().GetFirst()->GetData(), made);
  EXPECT_EQ(host.items.FindChildElement(wxT("Items")), nullptr);
  EXPECT_TRUE(host.ElementNameMatches(wxT("Host")));
  // Element names are compared with regard to case, as XML requires.
  EXPECT_FALSE(host.ElementNameMatches(wxT("host")));
}

TEST(XmlObject, ChildElementsBindByNameInAnyOrder) {
  CHost host;
  // Note comes before Port here, the reverse of their registration.
  ASSERT_TRUE(host.FromXML(
      wx("<Host><Note text='first'/><Port number='1'/><Port number='2'/></Host>"), nullptr));
  EXPECT_EQ(host.note.text, wxT("first"));
  EXPECT_EQ(host.port.number, 2);  // a repeated element fills the same child again

  // Children of one name take the elements of that name in order.
  CSpecialHost special;
  // Three Items elements meet two children of that name: the first goes to items, the second to
  // backup, and the third again to backup as the last of them.
  ASSERT_TRUE(special.FromXML(wx("<SpecialHost><Note/><Items><Item id='1'/></Items><Items>"
                                 "<Item id='2'/></Items><Items><Item id='3'/></Items>"
                                 "</SpecialHost>"),
                              nullptr));
  ASSERT_EQ(special.items.Children().GetCount(), 1u);
  EXPECT_EQ(static_cast<CItem*>(special.items.Children().GetFirst()->GetData())->m_id, 1);
  // The third element added its item 3 behind item 2 and did not replace the list.
  ASSERT_EQ(special.backup.Children().GetCount(), 2u);
  EXPECT_EQ(static_cast<CItem*>(special.backup.Children().GetFirst()->GetData())->m_id, 2);
}

TEST(XmlObject, AttributeRegisteredTwiceTakesTheValueInBothAndPrintsOnce) {
  CListEntry entry;
  ASSERT_TRUE(entry.FromXML(wx("<Entry id='4' items='/a,/b'/>"), nullptr));
  EXPECT_EQ(entry.m_items, wxT("/a,/b"));
  EXPECT_EQ(entry.own_items, wxT("/a,/b"));
  // Now the two members differ, and the print shows the value of the one registered first, by the
  // base class.
  entry.m_items = wxT("/c");
  EXPECT_EQ(utf8(entry.toString(false)),
            std::string(kDeclaration) + "<Entry id=\"4\" name=\"\" items=\"/c\"/>\n");
}

TEST(XmlObject, ParsingHooksSeeWhatNoRegistrationTakes) {
  CRecorder recorder;
  // The Port inside Unknown is skipped along with its parent, so only the outer name is reported.
  ASSERT_TRUE(recorder.FromXML(
      wx("<Recorder known='1' extra='x&amp;y'><Port/><Unknown><Port/></Unknown></Recorder>"),
      nullptr));
  EXPECT_EQ(recorder.known, 1);
  EXPECT_EQ(recorder.events, (std::vector<std::string>{"attribute extra=x&y", "end attributes",
                                                       "child Unknown", "end element"}));
  // An attribute passed to the hook is not stored for printing.
  EXPECT_EQ(utf8(recorder.toString(false)).find("extra"), std::string::npos);
}

TEST(XmlObject, TextThatDoesNotParseLeavesTheObjectUntouched) {
  // Most rows are not well-formed: no root, open or mismatched tags, a second root, stray text, a
  // cut inside a tag. The Other and host rows are well-formed but have the wrong root name, the
  // latter only by case.
  const char* texts[] = {
      "",
      "   ",
      "not xml",
      "<Host name='x'>",
      "<Host name='x'><Port></Host>",
      "<Host name='x'/><Host name='y'/>",
      "<Host name='x'/>trailing<",
      "<Other name='x'/>",
      "<host name='x'/>",
      "<Host name='x' limit='1'",
  };
  const std::string pristine = utf8(CHost().toString(true));
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    // A new host for each row keeps a change made by one text from showing up under another.
    CHost host;
    EXPECT_FALSE(host.FromXML(wx(text), nullptr));
    EXPECT_EQ(utf8(host.toString(true)), pristine);
  }
}

TEST(XmlObject, RootNameArgumentChoosesTheDocumentElement) {
  CHost host;
  // A name given here replaces the class's own element name for the root: Alias is accepted, and
  // Host is then refused. The other tests pass null and get the class's name.
  EXPECT_TRUE(host.FromXML(wx("<Alias name='x'/>"), "Alias"));
  EXPECT_EQ(host.name, wxT("x"));
  EXPECT_FALSE(host.FromXML(wx("<Host name='y'/>"), "Alias"));
  EXPECT_EQ(host.name, wxT("x"));
}

// Hands out its bytes a few at a time and counts what it is asked to do.
class TrickleStream : public wxInputStream {
 public:
  // With the default npos the failure is never reached; a smaller number is the count of delivered
  // bytes from which reads fail.
  TrickleStream(std::string data, size_t fail_at = std::string::npos)
      : data_(std::move(data)), fail_at_(fail_at) {}
  size_t delivered = 0;
  int seeks = 0;

 protected:
  // The base class calls this for more bytes. Returning 0 is not enough by itself: m_lasterror
  // tells a read error from the end of the data.
  size_t OnSysRead(void* buffer, size_t size) override {
    if (delivered >= fail_at_) {
      m_lasterror = wxSTREAM_READ_ERROR;
      return 0;
    }
    if (delivered == data_.size()) {
      m_lasterror = wxSTREAM_EOF;
      return 0;
    }
    // Seven bytes at most, so tags and values are split across reads. The size does not depend on
    // fail_at_, so the error comes at the first read after that many bytes have gone out.
    const size_t n = std::min({size, size_t{7}, data_.size() - delivered});
    std::memcpy(buffer, data_.data() + delivered, n);
    delivered += n;
    return n;
  }
  // Refuses to move, as a pipe would, and counts the attempt.
  wxFileOffset OnSysSeek(wxFileOffset, wxSeekMode) override {
    ++seeks;
    return wxInvalidOffset;
  }

 private:
  std::string data_;
  size_t fail_at_;
};

TEST(XmlObject, StreamIsReadOnceToItsEnd) {
  const std::string doc = "<Host name='streamed' limit='5'><Items><Item/></Items></Host>";
  TrickleStream in(doc);
  CHost host;
  ASSERT_TRUE(host.FromXML(in, nullptr));
  EXPECT_EQ(host.name, wxT("streamed"));
  // Together with zero seeks this shows that the parser takes each byte once and does not measure
  // or rewind the stream.
  EXPECT_EQ(in.delivered, doc.size());
  EXPECT_EQ(in.seeks, 0);
  EXPECT_TRUE(in.Eof());
}

TEST(XmlObject, StreamThatFailsOrCannotOpenLeavesTheObjectUntouched) {
  const std::string pristine = utf8(CHost().toString(true));
  // The first read delivers the seven bytes "<Host n" and the next one fails, so the error falls
  // in the middle of the start tag.
  TrickleStream failing("<Host name='x'/>", 7);
  CHost host;
  EXPECT_FALSE(host.FromXML(failing, nullptr));
  EXPECT_EQ(utf8(host.toString(true)), pristine);
  // wxFileInputStream logs an error when the file cannot be opened; this object silences the log
  // while it is in scope.
  wxLogNull quiet;
  wxFileInputStream missing(wxT("/nonexistent/dir/file.xml"));
  EXPECT_FALSE(host.FromXML(missing, nullptr));
  EXPECT_EQ(utf8(host.toString(true)), pristine);
}

TEST(XmlObject, StreamEncodingComesFromItsMarkOrDeclaration) {
  // UTF-16LE with a byte order mark.
  std::string utf16 = "\xFF\xFE";
  // Adds a zero high byte to each character, which gives correct UTF-16LE for code points up to
  // U+00FF: E9 becomes E9 00.
  for (char c : std::string("<Host name='\xE9'/>")) {
    utf16.push_back(c);
    utf16.push_back('\0');
  }
  CHost wide;
  wxMemoryInputStream wide_in(utf16.data(), utf16.size());
  ASSERT_TRUE(wide.FromXML(wide_in, nullptr));
  EXPECT_EQ(wide.name, wxString(L"\xE9"));

  // The single byte E9 is a letter in ISO-8859-1 but not valid UTF-8 here, so the value can only
  // be right if the declared encoding is used.
  const std::string latin1 = "<?xml version='1.0' encoding='ISO-8859-1'?><Host name='\xE9'/>";
  CHost narrow;
  wxMemoryInputStream narrow_in(latin1.data(), latin1.size());
  ASSERT_TRUE(narrow.FromXML(narrow_in, nullptr));
  EXPECT_EQ(narrow.name, wxString(L"\xE9"));

  // With neither a mark nor a declaration the bytes are read as UTF-8.
  const std::string utf8_doc = "<Host name='\xC3\xA9'/>";
  CHost plain;
  wxMemoryInputStream plain_in(utf8_doc.data(), utf8_doc.size());
  ASSERT_TRUE(plain.FromXML(plain_in, nullptr));
  EXPECT_EQ(plain.name, wxString(L"\xE9"));
}

TEST(XmlObject, WideTextWithCodePointsOutsideUnicodeDoesNotConvertThoseValues) {
  CHost host;
  wxString text = wxT("<Host name='a");
  // A lone surrogate is a code point but not a character, so the value that holds it cannot be
  // converted.
  text += wxUniChar(0xD800);
  text += wxT("' limit='2'/>");
  ASSERT_TRUE(host.FromXML(text, nullptr));
  EXPECT_TRUE(host.name.empty());
  // The attribute after the refused one is still taken, so the damage stays with one value.
  EXPECT_EQ(host.limit, 2);
}

TEST(XmlObject, AttributesBeyondSixtyFourKeepTheirOwnNullStates) {
  CMany many;
  EXPECT_EQ(many.values[100], 100);
  // Index 100 lies beyond the first 64 and index 3 among them. The neighbours 99 and 101 are
  // checked as well, to catch a mark set one place off.
  ASSERT_TRUE(many.SetAttributeNull(&many.values[100], true));
  ASSERT_TRUE(many.SetAttributeNull(&many.values[3], true));
  EXPECT_TRUE(many.IsAttributeNull(&many.values[100]));
  EXPECT_FALSE(many.IsAttributeNull(&many.values[99]));
  EXPECT_FALSE(many.IsAttributeNull(&many.values[101]));
  const std::string printed = utf8(many.toString(false));
  EXPECT_EQ(printed.find("b00="), std::string::npos);
  EXPECT_EQ(printed.find("a03="), std::string::npos);
  // b01 follows a99 directly, so leaving out b00 disturbed neither its neighbours nor the spacing.
  EXPECT_NE(printed.find("a99=\"99\" b01=\"101\""), std::string::npos);
  ASSERT_TRUE(many.FromXML(wx("<Many b00='7' b19='-1'/>"), nullptr));
  // Parsing a value clears the null state set above.
  EXPECT_FALSE(many.IsAttributeNull(&many.values[100]));
  EXPECT_EQ(many.values[100], 7);
  EXPECT_EQ(many.values[119], -1);
}

TEST(XmlObject, MembersOutsideTheObjectWorkForEveryObject) {
  // Sized once and never grown, because each object keeps the address of its counter and a
  // reallocation would leave it dangling. Declared before the objects, it also outlives them.
  std::vector<int> counters(100, -1);
  std::vector<std::unique_ptr<CExternal>> objects;
  for (int& counter : counters) objects.push_back(std::make_unique<CExternal>(&counter));
  for (size_t i = 0; i < objects.size(); ++i) {
    // Each object receives its own index. The results are checked only after all have been parsed,
    // so an object writing to another's counter would show.
    ASSERT_TRUE(objects[i]->FromXML(wx("<External count='" + std::to_string(i) + "'/>"), nullptr));
  }
  for (size_t i = 0; i < counters.size(); ++i) {
    EXPECT_EQ(counters[i], static_cast<int>(i));
    EXPECT_NE(utf8(objects[i]->toString(false)).find("count=\"" + std::to_string(i) + "\""),
              std::string::npos);
  }
}

TEST(XmlObject, ObjectsOnManyThreadsAtOnce) {
  const wxString doc =
      wx("<SpecialHost name='t' level='4'><Port number='9'/><Items><Item id='1'/>"
         "<Item id='2'/></Items></SpecialHost>");
  // Worked out on one thread first, so each thread has a fixed text to compare with.
  std::string expected;
  {
    CSpecialHost host;
    ASSERT_TRUE(host.FromXML(doc, nullptr));
    expected = utf8(host.toString(false));
  }
  std::vector<std::thread> threads;
  // Each thread counts in its own element, so the counting needs no lock.
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    // t is copied because the loop goes on changing it; the rest is captured by reference and
    // stays valid, as the threads are joined before the test ends.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        CSpecialHost host;
        // Builds a second class beside the host, so its 120 registrations run on several threads
        // too.
        CMany many;
        if (!host.FromXML(doc, nullptr) || utf8(host.toString(false)) != expected ||
            many.values[kMany - 1] != kMany - 1)
          ++failures[t];
      }
    });
  }
  // The counts may be read only after the joins, which also make the threads' writes visible here.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(8, 0));
}

}  // namespace
